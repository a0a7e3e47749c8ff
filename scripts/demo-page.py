#!/usr/bin/env python3
"""The demo's phone page: a test client beside the controller, served on
loopback. Opened in a browser on the same machine it

  - joins the local signaling service as the phone (/phone?dev=<number>),
    offers to receive video and audio, and shows what the controller sends
    (the camera's test pattern, the microphone's tone once "sound" is
    pressed);
  - drives the vehicle from the arrow keys or its buttons: while one is
    held a drive command goes out every 100 ms over MQTT, through the
    WebSocket listener of the demo's broker (released, the controller's
    watchdog stops it); it shows the commands sent, which is all it knows
    (with token verification on the controller refuses them);
  - says "no local address gathered" when Chromium offers no address
    (a machine without a default route, or with loopback alone) and the
    call does not connect, instead of waiting for ever; once the call
    connects (the controller's candidates can reach Chromium all the same)
    it says nothing of it.

No outside host is named: the page's ICE servers are none (host
candidates only), its scripts are its own. Only the Python standard
library is used.
"""
import argparse
import html
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>Vehicle demo: DEVICE</title>
<style>
body { font-family: sans-serif; background: #222; color: #ddd; margin: 1em; }
video { width: 640px; max-width: 100%; background: #000; display: block; margin-bottom: .5em; }
button { font-size: 1.1em; margin: .2em; min-width: 4em; }
#status, #drive { font-family: monospace; white-space: pre; }
</style></head>
<body>
<h3>Device DEVICE</h3>
<video id="video" autoplay muted playsinline></video>
<div>
  <button id="sound">sound</button>
  <button data-mode="1">&uarr; forward</button>
  <button data-mode="2">&darr; back</button>
  <button data-mode="3">&larr; left</button>
  <button data-mode="4">&rarr; right</button>
</div>
<div id="status">starting</div>
<div id="drive"></div>
<script>
"use strict";
const CFG = CONFIG;
window.demo = {state: "new", framesDecoded: 0, audioPackets: 0, mqtt: "closed", sent: 0, answers: 0,
               candidates: 0, ice: "new"};

// ---- MQTT 3.1.1 over WebSocket: CONNECT, PUBLISH at QoS 0, PINGREQ ----
const enc = new TextEncoder();
function mqttString(s) { const b = enc.encode(s); return [b.length >> 8, b.length & 255, ...b]; }
function mqttPacket(type, body) {
  const len = [];
  let n = body.length;
  do { let d = n % 128; n = Math.floor(n / 128); if (n > 0) d |= 128; len.push(d); } while (n > 0);
  return new Uint8Array([type, ...len, ...body]);
}
let mqtt = null;
function mqttConnect() {
  mqtt = new WebSocket("ws://127.0.0.1:" + CFG.mqttWsPort + "/", ["mqtt"]);
  mqtt.binaryType = "arraybuffer";
  mqtt.onopen = () => {
    const body = [...mqttString("MQTT"), 4, 0xC2, 0, 60, ...mqttString("demo-page-" + Date.now()),
                  ...mqttString(CFG.credential), ...mqttString(CFG.credential)];
    mqtt.send(mqttPacket(0x10, body));
  };
  mqtt.onmessage = e => {
    const b = new Uint8Array(e.data);
    if (b[0] === 0x20) window.demo.mqtt = b[3] === 0 ? "connected" : "refused " + b[3];
    show();
  };
  mqtt.onclose = () => { window.demo.mqtt = "closed"; show(); setTimeout(mqttConnect, 2000); };
}
setInterval(() => { if (mqtt && mqtt.readyState === 1) mqtt.send(new Uint8Array([0xC0, 0])); }, 30000);
function publish(topic, text) {
  if (!mqtt || mqtt.readyState !== 1 || window.demo.mqtt !== "connected") return false;
  mqtt.send(mqttPacket(0x30, [...mqttString(topic), ...enc.encode(text)]));
  return true;
}

// ---- driving: a command every 100 ms while a key or button is held ----
const NAMES = {1: "forward", 2: "back", 3: "left", 4: "right"};
let held = 0, timer = null;
function send() {
  const msg = {head: {message_type: 3}, body: {pwm_ctrl: {type: 0, mode: held, val: held <= 2 ? 150 : 100},
               pin_setctrl: {}}};
  // what this page knows is what it sent: whether the vehicle moves is the
  // controller's (a token check may refuse every one)
  const text = NAMES[held] + ": ";
  if (publish("app2dev/" + CFG.device, JSON.stringify(msg))) {
    window.demo.sent++;
    document.getElementById("drive").textContent = text + window.demo.sent + " commands sent";
  } else {
    document.getElementById("drive").textContent = text + "not sent (broker " + window.demo.mqtt + ")";
  }
}
function press(mode) {
  if (held === mode) return;
  held = mode;
  clearInterval(timer);
  send();
  timer = setInterval(send, 100);
}
function release() {
  held = 0;
  clearInterval(timer);
  timer = null;
  document.getElementById("drive").textContent = "released: no more commands (" + window.demo.sent + " sent)";
}
const KEYS = {ArrowUp: 1, ArrowDown: 2, ArrowLeft: 3, ArrowRight: 4};
document.addEventListener("keydown", e => { if (KEYS[e.key]) { e.preventDefault(); press(KEYS[e.key]); } });
document.addEventListener("keyup", e => { if (KEYS[e.key] === held) release(); });
for (const b of document.querySelectorAll("button[data-mode]")) {
  b.addEventListener("pointerdown", () => press(Number(b.dataset.mode)));
  b.addEventListener("pointerup", release);
  b.addEventListener("pointerleave", () => { if (held) release(); });
}
document.getElementById("sound").onclick = () => {
  const v = document.getElementById("video");
  v.muted = !v.muted;
  v.play().catch(() => {});
};

// ---- the phone's part of the call ----
let sig = null, pc = null, answered = false, queued = [], offerTimer = null, gatherStart = 0;
const GATHER_NONE_MS = 4000;
function sigSend(o) { if (sig && sig.readyState === 1) sig.send(JSON.stringify(o)); }
async function offer() {
  if (pc) pc.close();
  answered = false;
  queued = [];
  pc = new RTCPeerConnection({iceServers: [], bundlePolicy: "max-bundle"});
  window.demo.candidates = 0;
  if (window.demo.ice !== "none") window.demo.ice = "gathering";
  gatherStart = Date.now();
  const mine = pc;
  // Chromium offers only the address of the default route: without one it
  // gathers nothing. With loopback alone its gathering never even ends, so
  // a gathering that found nothing within a few seconds counts as none.
  pc.onicegatheringstatechange = () => {
    if (mine !== pc || pc.iceGatheringState !== "complete") return;
    window.demo.ice = window.demo.candidates ? "gathered" : "none";
    show();
  };
  pc.onicecandidate = e => {
    if (!e.candidate || !e.candidate.candidate) return;
    window.demo.candidates++;
    window.demo.ice = "gathering";
    const c = {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex};
    if (answered) sigSend(c); else queued.push(c);  // the device's peer exists once it has answered
  };
  pc.onconnectionstatechange = () => { window.demo.state = pc.connectionState; show(); };
  pc.ontrack = e => {
    const v = document.getElementById("video");
    if (!v.srcObject) v.srcObject = new MediaStream();
    v.srcObject.addTrack(e.track);
    v.play().catch(() => {});
  };
  pc.addTransceiver("video", {direction: "recvonly"});
  pc.addTransceiver("audio", {direction: "recvonly"});
  await pc.setLocalDescription(await pc.createOffer());
  sigSend({type: "offer", sdp: pc.localDescription.sdp});
  window.demo.state = "offered";
  show();
  // no answer (the controller not yet in the room): offer again
  clearTimeout(offerTimer);
  offerTimer = setTimeout(() => { if (!answered) offer(); }, 5000);
}
async function onSignal(text) {
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  if (!m || typeof m !== "object") return;
  if (m.description && m.description.type === "answer" && pc && !answered) {
    await pc.setRemoteDescription({type: "answer", sdp: m.description.sdp});
    answered = true;
    window.demo.answers++;
    for (const c of queued) sigSend(c);
    queued = [];
  } else if (m.candidate && typeof m.candidate === "object" && pc && answered) {
    try { await pc.addIceCandidate(m.candidate); } catch (e) { console.log("candidate: " + e); }
  }
}
function sigConnect() {
  sig = new WebSocket("ws://127.0.0.1:" + CFG.signalingPort + "/phone?dev=" + encodeURIComponent(CFG.device));
  sig.onopen = () => offer();
  sig.onmessage = e => onSignal(e.data);
  sig.onclose = () => { window.demo.state = "signaling closed"; show(); setTimeout(sigConnect, 2000); };
}

async function poll() {
  const d = window.demo;
  if (d.ice === "gathering" && !d.candidates && Date.now() - gatherStart > GATHER_NONE_MS) d.ice = "none";
  if (pc) {
    const r = await pc.getStats();
    r.forEach(s => {
      if (s.type === "inbound-rtp" && s.kind === "video") window.demo.framesDecoded = s.framesDecoded || 0;
      if (s.type === "inbound-rtp" && s.kind === "audio") window.demo.audioPackets = s.packetsReceived || 0;
    });
  }
  show();
}
function show() {
  const d = window.demo;
  // Said only while it keeps the call from connecting: the controller's own
  // candidates can still reach Chromium, and then the stream plays.
  const call = d.state + (d.ice === "none" && d.state !== "connected"
      ? " (no local address gathered: Chromium offers none on a machine without a default route, so the "
        + "call cannot connect; see the README)" : "");
  document.getElementById("status").textContent =
      "call: " + call + ", video frames decoded: " + d.framesDecoded + ", audio packets: " + d.audioPackets +
      "\nbroker: " + d.mqtt + " (drive with the arrow keys or the buttons)";
}
setInterval(poll, 1000);
mqttConnect();
sigConnect();
</script></body></html>
"""


def write_port(path, port):
    """The port, in a file that appears whole once the service listens."""
    if path:
        with open(path + ".part", "w") as f:
            f.write("%d\n" % port)
        os.replace(path + ".part", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--port-file", default="", help="once listening, write the port here (with --port 0: the one the system chose)")
    ap.add_argument("--device", required=True)
    ap.add_argument("--signaling-port", type=int, required=True)
    ap.add_argument("--mqtt-ws-port", type=int, required=True)
    ap.add_argument("--credential", required=True)
    args = ap.parse_args()
    config = {"device": args.device, "signalingPort": args.signaling_port, "mqttWsPort": args.mqtt_ws_port,
              "credential": args.credential}
    inert = json.dumps(config).replace("<", "\\u003c")  # no "</script>" inside the script
    body = PAGE.replace("CONFIG", inert).replace("DEVICE", html.escape(args.device)).encode()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path not in ("/", "/index.html"):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *a):
            sys.stderr.write("demo-page: " + (fmt % a) + "\n")

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    print("demo-page: http://127.0.0.1:%d/" % port, file=sys.stderr, flush=True)
    write_port(args.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    main()
