#!/usr/bin/python3
"""A real offerer for answer tests: makes an offer (recvonly video and
audio, like the phone), writes it to DIR/offer.sdp, waits for DIR/answer.sdp,
applies it and writes "ok" or the error to DIR/result.txt.

usage: answer_peer.py webrtcbin|chromium DIR [datachannel]
"""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request


def wait_answer(d):
    path = os.path.join(d, 'answer.sdp')
    for _ in range(6000):
        if os.path.exists(path + '.done'):
            return open(path, newline='').read()
        time.sleep(0.01)
    raise RuntimeError('no answer')


def write(d, name, text):
    tmp = os.path.join(d, name + '.tmp')
    with open(tmp, 'w', newline='') as f:
        f.write(text)
    os.rename(tmp, os.path.join(d, name))


def webrtcbin(d, dc):
    import gi
    gi.require_version('Gst', '1.0')
    gi.require_version('GstWebRTC', '1.0')
    gi.require_version('GstSdp', '1.0')
    from gi.repository import Gst, GstWebRTC, GstSdp
    Gst.init(None)
    keep = []
    pipe = Gst.Pipeline.new('p')
    w = Gst.ElementFactory.make('webrtcbin', 'w')
    w.set_property('bundle-policy', GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipe.add(w)
    agent = w.get_property('ice-agent')
    agent.set_property('ice-tcp', False)
    agent.get_property('agent').set_property('upnp', False)
    keep += [pipe, w, agent]
    recv = GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY
    keep.append(w.emit('add-transceiver', recv, Gst.Caps.from_string(
        'application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,'
        'packetization-mode=(string)1,profile-level-id=(string)42e01f')))
    keep.append(w.emit('add-transceiver', recv, Gst.Caps.from_string(
        'application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000')))
    pipe.set_state(Gst.State.PLAYING)
    if dc:
        keep.append(w.emit('create-data-channel', 'ctl', None))
    p = Gst.Promise.new()
    w.emit('create-offer', None, p)
    p.wait()
    reply = p.get_reply()
    offer = reply.get_value('offer')
    keep += [reply, offer]
    p = Gst.Promise.new()
    w.emit('set-local-description', offer, p)
    p.wait()
    write(d, 'offer.sdp', offer.sdp.as_text())
    text = wait_answer(d)
    res, msg = GstSdp.SDPMessage.new_from_text(text)
    if res != GstSdp.SDPResult.OK:
        return 'error: unparsable answer'
    answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
    keep.append(answer)
    p = Gst.Promise.new()
    w.emit('set-remote-description', answer, p)
    p.wait()
    reply = p.get_reply()
    keep.append(reply)
    if reply is not None and reply.has_field('error'):
        return 'error: ' + str(reply.get_value('error'))
    state = w.get_property('signaling-state')
    if state != GstWebRTC.WebRTCSignalingState.STABLE:
        return 'error: signaling state ' + str(state)
    return 'ok'


def chromium(d, dc):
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

    sid = None
    try:
        for _ in range(200):
            try:
                req('GET', '/status')
                break
            except Exception:
                time.sleep(0.05)
        args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
                '--user-data-dir=' + os.path.join(d, 'chromium')]
        caps = {'capabilities': {'alwaysMatch': {'browserName': 'chrome', 'goog:chromeOptions': {
            'binary': '/usr/bin/chromium', 'args': args}}}}
        sid = req('POST', '/session', caps)['value']['sessionId']
        req('POST', '/session/%s/url' % sid, {'url': 'about:blank'})
        make = '''const done = arguments[arguments.length - 1];
            window.pc = new RTCPeerConnection();
            pc.addTransceiver('video', {direction: 'recvonly'});
            pc.addTransceiver('audio', {direction: 'recvonly'});
            if (arguments[0]) pc.createDataChannel('ctl');
            pc.createOffer().then(o => pc.setLocalDescription(o).then(() => done(o.sdp)))
              .catch(e => done('ERR ' + e));'''
        offer = req('POST', '/session/%s/execute/async' % sid, {'script': make, 'args': [dc]})['value']
        if offer.startswith('ERR'):
            return 'error: ' + offer
        write(d, 'offer.sdp', offer)
        text = wait_answer(d)
        apply = '''const done = arguments[arguments.length - 1];
            pc.setRemoteDescription({type: 'answer', sdp: arguments[0]})
              .then(() => done(pc.signalingState + ' ' +
                               pc.getTransceivers().map(t => t.currentDirection).join(',')))
              .catch(e => done('ERR ' + e));'''
        got = req('POST', '/session/%s/execute/async' % sid, {'script': apply, 'args': [text]})['value']
        if got.startswith('ERR'):
            return 'error: ' + got
        return 'ok ' + got
    finally:
        if sid:
            try:
                req('DELETE', '/session/%s' % sid)
            except Exception:
                pass
        drv.terminate()
        drv.wait()


def main():
    kind, d = sys.argv[1], sys.argv[2]
    dc = len(sys.argv) > 3 and sys.argv[3] == 'datachannel'
    try:
        result = webrtcbin(d, dc) if kind == 'webrtcbin' else chromium(d, dc)
    except Exception as e:  # reported to the test, which fails on it
        result = 'error: %r' % (e,)
    write(d, 'result.txt', result)
    sys.stdout.flush()
    os._exit(0)  # GStreamer objects are left to the process end


main()
