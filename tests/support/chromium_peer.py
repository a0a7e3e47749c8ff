#!/usr/bin/python3
"""Headless Chromium as a WebRTC receiver for tests, driven through
chromedriver's W3C HTTP interface from plain urllib. It serves itself a
small page on loopback; the page makes the offer (recvonly video and
audio, a data channel when asked) and reports getStats figures.

Speaks the same JSON lines as webrtc_peer.py: events offer, candidate,
gathering-done, state, datachannel, stats, frames, error on stdout;
commands answer, candidate, stats, frames (the video frames shown since
the last ask: RTP timestamp and wall-clock ms of display, presentation
and receipt), quit (and keyframe, which a browser cannot be
told to send: it is ignored) on stdin.

Chromium gathers no candidate on loopback alone: run this inside a network
namespace with a veth pair (see netns.h).
"""

import argparse
import http.server
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

PAGE = r"""<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video>
<script>
window.events = [];
window.frames_shown = [];
function ev(o) { window.events.push(o); }
window.start = async function (cfg) {
  const pc = new RTCPeerConnection({iceServers: cfg.iceServers,
      iceTransportPolicy: cfg.relayOnly ? 'relay' : 'all', bundlePolicy: 'max-bundle'});
  window.pc = pc;
  pc.onicecandidate = e => {
    if (e.candidate && e.candidate.candidate)
      ev({type: 'candidate', candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex});
    else if (!e.candidate)
      ev({type: 'gathering-done'});
  };
  pc.onconnectionstatechange = () => ev({type: 'state', what: 'connection', state: pc.connectionState});
  pc.oniceconnectionstatechange = () => ev({type: 'state', what: 'ice', state: pc.iceConnectionState});
  pc.ontrack = e => {
    if (e.track.kind === 'video') {
      const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]);
      v.play().catch(() => {});
      if (v.requestVideoFrameCallback) {
        // Every frame shown, on the wall clock in ms (timeOrigin + the
        // page's time), for latency figures; the newest 20000 at most.
        const o = performance.timeOrigin;
        const onFrame = (now, m) => {
          if (window.frames_shown.length < 20000)
            window.frames_shown.push({rtp: m.rtpTimestamp, display: o + m.expectedDisplayTime,
                presented: o + m.presentationTime,
                receive: m.receiveTime !== undefined ? o + m.receiveTime : null,
                processing: m.processingDuration !== undefined ? m.processingDuration * 1000 : null});
          v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
      }
    }
  };
  if (cfg.video) pc.addTransceiver('video', {direction: 'recvonly'});
  if (cfg.audio) pc.addTransceiver('audio', {direction: 'recvonly'});
  if (cfg.data) {
    const dc = pc.createDataChannel('chat');
    dc.onopen = () => ev({type: 'datachannel', state: 'open'});
    dc.onclose = () => ev({type: 'datachannel', state: 'closed'});
    window.dc = dc;
  }
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
};
window.drain = function () { const e = window.events; window.events = []; return e; };
window.drainFrames = function () { const f = window.frames_shown; window.frames_shown = []; return f; };
window.answer = async function (sdp) {
  await window.pc.setRemoteDescription({type: 'answer', sdp: sdp});
  return 'ok';
};
window.addCandidate = async function (c, index) {
  try { await window.pc.addIceCandidate({candidate: c, sdpMLineIndex: index}); return 'ok'; }
  catch (e) { return 'error: ' + e; }
};
window.stats = async function () {
  const report = await window.pc.getStats();
  const out = {inbound: {}, local_types: []};
  const byId = {};
  report.forEach(s => { byId[s.id] = s; });
  report.forEach(s => {
    if (s.type === 'inbound-rtp') {
      out.inbound[s.kind] = {framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
          nackCount: s.nackCount || 0, pliCount: s.pliCount || 0, firCount: s.firCount || 0,
          packetsLost: s.packetsLost || 0, packetsReceived: s.packetsReceived || 0,
          totalSamplesReceived: s.totalSamplesReceived || 0,
          jitterBufferDelay: s.jitterBufferDelay || 0, jitterBufferEmittedCount: s.jitterBufferEmittedCount || 0,
          totalDecodeTime: s.totalDecodeTime || 0, framesReceived: s.framesReceived || 0};
    }
    if (s.type === 'transport') out.dtls = s.dtlsState;
    if (s.type === 'transport' && s.selectedCandidatePairId && byId[s.selectedCandidatePairId]) {
      const pair = byId[s.selectedCandidatePairId];
      const l = byId[pair.localCandidateId], r = byId[pair.remoteCandidateId];
      out.pair = {local: l ? l.candidateType + ' ' + l.protocol + ' ' + (l.relayProtocol || '') : '?',
                  remote: r ? r.candidateType + ' ' + r.address + ':' + r.port : '?'};
    }
  });
  return out;
};
</script></body></html>
"""


def emit(kind, **fields):
    fields["type"] = kind
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read().decode() or "{}")

    def wait_ready(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            try:
                if self.call("GET", "/status", timeout=2).get("value", {}).get("ready"):
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def open(self, args):
        r = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": "/usr/bin/chromium", "args": args}}}}, timeout=120)
        self.session = r["value"]["sessionId"]
        self.call("POST", "/session/%s/timeouts" % self.session, {"script": 60000})

    def run_async(self, body, *args):
        script = ("const done = arguments[arguments.length - 1];"
                  "(%s).apply(null, Array.prototype.slice.call(arguments, 0, arguments.length - 1))"
                  ".then(done, e => done({error: String(e)}));" % body)
        r = self.call("POST", "/session/%s/execute/async" % self.session, {"script": script, "args": list(args)})
        return r.get("value")

    def run(self, body, *args):
        r = self.call("POST", "/session/%s/execute/sync" % self.session, {"script": body, "args": list(args)})
        return r.get("value")

    def go(self, url):
        self.call("POST", "/session/%s/url" % self.session, {"url": url})

    def key(self, key, hold_ms):
        """Presses `key` (a WebDriver key code) for hold_ms."""
        self.call("POST", "/session/%s/actions" % self.session, {"actions": [{
            "type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": key}, {"type": "pause", "duration": hold_ms},
                {"type": "keyUp", "value": key}]}]})

    def close(self):
        if self.session:
            try:
                self.call("DELETE", "/session/%s" % self.session, timeout=20)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="fresh folder for the profile and logs")
    ap.add_argument("--video", action="store_true")
    ap.add_argument("--audio", action="store_true")
    ap.add_argument("--data", action="store_true")
    ap.add_argument("--relay-only", action="store_true")
    ap.add_argument("--turn", help="turn:host:port?transport=udp|tcp")
    ap.add_argument("--turn-user", default="")
    ap.add_argument("--turn-password", default="")
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page_url = "http://127.0.0.1:%d/" % server.server_address[1]

    port = free_port()
    profile = os.path.join(args.dir, "profile")
    shutil.rmtree(profile, ignore_errors=True)
    os.makedirs(profile)
    driver_log = open(os.path.join(args.dir, "chromedriver.log"), "w")
    chromedriver = subprocess.Popen(["/usr/bin/chromedriver", "--port=%d" % port],
                                    stdout=driver_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    driver = Driver(port)
    try:
        if not driver.wait_ready(30):
            emit("error", message="chromedriver did not start")
            return
        driver.open(["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                     "--disable-extensions", "--disable-default-apps", "--mute-audio",
                     "--autoplay-policy=no-user-gesture-required", "--allow-loopback-in-peer-connection",
                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                     # no name lookups: the page and every peer are given by address
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE 10.77.0.1, EXCLUDE 10.77.0.2",
                     "--user-data-dir=" + profile])
        driver.call("POST", "/session/%s/url" % driver.session, {"url": page_url})

        ice = []
        if args.turn:
            ice.append({"urls": [args.turn], "username": args.turn_user, "credential": args.turn_password})
        cfg = {"iceServers": ice, "relayOnly": args.relay_only, "video": args.video, "audio": args.audio,
               "data": args.data}
        sdp = driver.run_async("window.start", cfg)
        if not isinstance(sdp, str):
            emit("error", message="offer failed: %r" % (sdp,))
            return
        emit("offer", sdp=sdp)

        commands = queue.Queue()

        def read_stdin():
            for line in sys.stdin:
                commands.put(line)
            commands.put(None)

        threading.Thread(target=read_stdin, daemon=True).start()
        while True:
            for e in driver.run("return window.drain();") or []:
                kind = e.pop("type")
                emit(kind, **e)
            try:
                line = commands.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is None:
                break
            try:
                msg = json.loads(line)
            except ValueError:
                emit("error", message="bad command")
                continue
            kind = msg.get("type")
            if kind == "answer":
                r = driver.run_async("window.answer", msg["sdp"])
                if r != "ok":
                    emit("error", message="answer refused: %r" % (r,))
            elif kind == "candidate":
                r = driver.run_async("window.addCandidate", msg["candidate"], int(msg.get("sdpMLineIndex", 0)))
                if r != "ok":
                    emit("error", message="candidate refused: %r" % (r,))
            elif kind == "stats":
                s = driver.run_async("window.stats")
                if isinstance(s, dict):
                    emit("stats", **s)
            elif kind == "frames":
                emit("frames", frames=driver.run("return window.drainFrames();") or [])
            elif kind == "quit":
                break
    except Exception as e:  # report, then clean up
        emit("error", message="driver: %s" % e)
    finally:
        driver.close()
        chromedriver.terminate()
        try:
            chromedriver.wait(10)
        except subprocess.TimeoutExpired:
            chromedriver.kill()
        server.shutdown()


if __name__ == "__main__":
    main()
