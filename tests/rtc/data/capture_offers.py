#!/usr/bin/python3
"""Makes the offer fixtures of this folder again: recvonly transceivers (as
the phone offers them) from headless Chromium through chromedriver and from
GStreamer's webrtcbin (max-bundle). Run by hand; the tests only read the
files.

usage: capture_offers.py OUTDIR
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CASES = {'video': (['video'], False), 'video_audio': (['video', 'audio'], False),
         'video_audio_dc': (['video', 'audio'], True), 'audio_video': (['audio', 'video'], False)}


def chromium_offers():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    drv = subprocess.Popen(['chromedriver', '--port=%d' % port],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = 'http://127.0.0.1:%d' % port

    def req(method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(base + path, data=data, method=method,
                                   headers={'Content-Type': 'application/json'})
        return json.loads(urllib.request.urlopen(r, timeout=60).read())

    for _ in range(200):
        try:
            req('GET', '/status')
            break
        except Exception:
            time.sleep(0.05)
    profile = tempfile.mkdtemp()
    caps = {'capabilities': {'alwaysMatch': {'browserName': 'chrome', 'goog:chromeOptions': {
        'binary': '/usr/bin/chromium',
        'args': ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
                 '--user-data-dir=' + profile]}}}}
    sid = req('POST', '/session', caps)['value']['sessionId']
    script = '''const done = arguments[arguments.length - 1];
        const pc = new RTCPeerConnection();
        for (const k of arguments[0]) pc.addTransceiver(k, {direction: 'recvonly'});
        if (arguments[1]) pc.createDataChannel('ctl');
        pc.createOffer().then(o => pc.setLocalDescription(o).then(() => { pc.close(); done(o.sdp); }));'''
    out = {}
    try:
        req('POST', '/session/%s/url' % sid, {'url': 'about:blank'})
        for name, (kinds, dc) in CASES.items():
            out[name] = req('POST', '/session/%s/execute/async' % sid,
                            {'script': script, 'args': [kinds, dc]})['value']
    finally:
        req('DELETE', '/session/%s' % sid)
        drv.terminate()
    return out


def webrtcbin_offers():
    import gi
    gi.require_version('Gst', '1.0')
    gi.require_version('GstWebRTC', '1.0')
    from gi.repository import Gst, GstWebRTC
    Gst.init(None)
    caps = {'video': 'application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,'
                     'packetization-mode=(string)1,profile-level-id=(string)42e01f',
            'audio': 'application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000'}
    keep = []  # webrtcbin crashes when these go early
    out = {}
    for name, (kinds, dc) in CASES.items():
        pipe = Gst.Pipeline.new('p')
        w = Gst.ElementFactory.make('webrtcbin', 'w')
        w.set_property('bundle-policy', GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        pipe.add(w)
        keep += [pipe, w, w.get_property('ice-agent')]
        for k in kinds:
            keep.append(w.emit('add-transceiver', GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                               Gst.Caps.from_string(caps[k])))
        pipe.set_state(Gst.State.PLAYING)
        if dc:
            keep.append(w.emit('create-data-channel', 'ctl', None))
        p = Gst.Promise.new()
        w.emit('create-offer', None, p)
        p.wait()
        reply = p.get_reply()
        offer = reply.get_value('offer')
        keep += [reply, offer]
        out[name] = offer.sdp.as_text()
    return out


def main():
    d = sys.argv[1]
    for prefix, offers in (('chrome', chromium_offers()), ('webrtcbin', webrtcbin_offers())):
        for name, sdp in offers.items():
            with open(os.path.join(d, '%s_%s.sdp' % (prefix, name)), 'w', newline='') as f:
                f.write(sdp)
    sys.stdout.flush()
    os._exit(0)


main()
