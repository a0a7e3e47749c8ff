#!/usr/bin/python3
"""GStreamer's own WebRTC send path, for comparison in bench_rtc_transport:
webrtcbin offers one send-only H.264 track and sends a pre-encoded clip
(Annex B, looped) as fast as the pipeline runs: h264parse, rtph264pay,
SRTP, nicesink. Before the connection is up the packets go nowhere; the
benchmark measures once it is.

JSON lines like tests/support/webrtc_peer.py: events offer, candidate,
state, bytes {rtp}; commands answer, candidate, bytes, quit.

With --live it stands where the controller stands for bench_display_latency
instead: the controller's test camera (a live 640x480 24 fps pattern,
x264enc zero-latency ultrafast 1400 kbit/s, constrained baseline) answers
a receiver's offer (command offer {sdp}, event answer {sdp}), and every
frame's RTP timestamp and capture instant (wall-clock microseconds) go to
the --capture-log file as JSON lines {"rtp":..,"capture_us":..}.
"""

import argparse
import json
import os
import re
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

def emit(kind, **fields):
    fields["type"] = kind
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


LIVE = ("videotestsrc is-live=true ! video/x-raw,format=NV12,width=640,height=480,framerate=24/1 ! "
        "queue max-size-buffers=1 leaky=downstream ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bitrate=1400 key-int-max=72 name=enc ! "
        "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! "
        "rtph264pay pt=%d mtu=1200 config-interval=-1 name=pay ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=%d,clock-rate=90000 ! "
        "webrtcbin name=send bundle-policy=max-bundle")


def h264_payload(sdp):
    """The offer's first H.264 payload type in packetization mode 1 with a
    constrained-baseline profile, else its first H.264 one."""
    names = set(re.findall(r"a=rtpmap:(\d+) H264/90000", sdp, re.I))
    best = None
    for pt, fmtp in re.findall(r"a=fmtp:(\d+) ([^\r\n]*)", sdp):
        if pt in names and "packetization-mode=1" in fmtp and re.search(r"profile-level-id=42e0", fmtp):
            return int(pt)
        if pt in names and best is None:
            best = int(pt)
    return best


def live_main(args):
    keep = []
    state = {"webrtc": None, "pipe": None, "remote_set": False, "pending": []}
    log = open(args.capture_log, "a", buffering=1)
    loop = GLib.MainLoop()

    def start(offer_sdp):
        pt = h264_payload(offer_sdp)
        if pt is None:
            emit("error", message="offer has no H.264")
            return
        pipe = Gst.parse_launch(LIVE % (pt, pt))
        state["pipe"] = pipe
        webrtc = pipe.get_by_name("send")
        state["webrtc"] = webrtc
        ice = webrtc.get_property("ice-agent")
        keep.append(ice)
        ice.set_property("ice-tcp", False)
        agent = ice.get_property("agent")
        keep.append(agent)
        agent.set_property("upnp", False)
        ice.emit("add-local-ip-address", args.local_ip)
        webrtc.connect("on-ice-candidate", lambda e, m, c: emit("candidate", candidate=c, sdpMLineIndex=m))
        webrtc.connect("notify::connection-state",
                       lambda e, _p: emit("state", state=e.get_property("connection-state").value_nick))

        # The capture instant of each frame: its PTS is the running time
        # of its capture, so its age is the running time now minus that.
        seen = {"ts": None}
        probe_ok = Gst.PadProbeReturn.OK

        def on_rtp(pad, info):
            buf = info.get_buffer()
            if buf is None or buf.pts == Gst.CLOCK_TIME_NONE:
                return probe_ok
            head = buf.extract_dup(4, 4)
            ts = int.from_bytes(head, "big")
            if ts == seen["ts"]:
                return probe_ok
            seen["ts"] = ts
            clock = pipe.get_clock()
            seg_event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
            if clock is None or seg_event is None:
                return probe_ok
            # Encoders shift their output segment (x264enc by 1000 h): the
            # segment turns the PTS back into running time.
            captured = seg_event.parse_segment().to_running_time(Gst.Format.TIME, buf.pts)
            running = clock.get_time() - pipe.get_base_time()
            wall_us = time.time_ns() // 1000
            log.write(json.dumps({"rtp": ts, "capture_us": wall_us - (running - captured) // 1000}) + "\n")
            return probe_ok

        pipe.get_by_name("pay").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_rtp)
        pipe.set_state(Gst.State.PLAYING)

        def on_answer(promise, _a, _b):
            reply = promise.get_reply()
            answer = reply.get_value("answer") if reply is not None else None
            if answer is None:
                emit("error", message="no answer")
                return
            p = Gst.Promise.new()
            keep.append(p)
            webrtc.emit("set-local-description", answer, p)
            emit("answer", sdp=answer.sdp.as_text())

        def on_remote(promise, _a, _b):
            def later():
                state["remote_set"] = True
                for m, c in state["pending"]:
                    webrtc.emit("add-ice-candidate", m, c)
                state["pending"] = []
                p = Gst.Promise.new_with_change_func(on_answer, None, None)
                keep.append(p)
                webrtc.emit("create-answer", None, p)
                return False
            GLib.idle_add(later)

        _, sdp = GstSdp.SDPMessage.new_from_text(offer_sdp)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        p = Gst.Promise.new_with_change_func(on_remote, None, None)
        keep.append(p)
        webrtc.emit("set-remote-description", offer, p)

    def command(msg):
        kind = msg.get("type")
        if kind == "offer" and state["pipe"] is None:
            start(msg["sdp"])
        elif kind == "candidate":
            m, c = int(msg.get("sdpMLineIndex", 0)), msg["candidate"]
            if state["remote_set"]:
                state["webrtc"].emit("add-ice-candidate", m, c)
            else:
                state["pending"].append((m, c))
        elif kind == "quit":
            return False
        return True

    run_stdin(loop, command)
    if state["pipe"] is not None:
        state["pipe"].set_state(Gst.State.NULL)
    log.close()


def run_stdin(loop, command):
    pending = [b""]

    # Raw reads: readline() would leave the rest of a chunk in Python's
    # buffer, where no further IO_IN announces it.
    def on_stdin(_source, _cond):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            if not command(json.loads(line)):
                loop.quit()
                return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    loop.run()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clip")
    ap.add_argument("--local-ip", default="127.0.0.1")
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--capture-log")
    args = ap.parse_args()
    Gst.init(None)
    if args.live:
        live_main(args)
        return

    pipe = Gst.parse_launch(
        "multifilesrc location=%s loop=true caps=video/x-h264,stream-format=byte-stream ! h264parse ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! "
        "rtph264pay pt=102 mtu=1200 config-interval=-1 name=pay ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000 ! "
        "webrtcbin name=send bundle-policy=max-bundle" % args.clip)
    webrtc = pipe.get_by_name("send")
    keep = []
    ice = webrtc.get_property("ice-agent")
    keep.append(ice)
    ice.set_property("ice-tcp", False)
    agent = ice.get_property("agent")
    keep.append(agent)
    agent.set_property("upnp", False)
    ice.emit("add-local-ip-address", args.local_ip)

    sent = {"rtp": 0}
    # Enum classes resolved here, not first on a streaming thread.
    buffer_list, probe_ok = Gst.PadProbeType.BUFFER_LIST, Gst.PadProbeReturn.OK

    def count(pad, info):
        if info.type & buffer_list:
            blist = info.get_buffer_list()
            sent["rtp"] += sum(blist.get(i).get_size() for i in range(blist.length()))
        else:
            sent["rtp"] += info.get_buffer().get_size()
        return probe_ok

    pipe.get_by_name("pay").get_static_pad("src").add_probe(
        Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, count)

    def on_offer(promise, _a, _b):
        reply = promise.get_reply()
        offer = reply.get_value("offer") if reply is not None else None
        if offer is None:
            emit("error", message="no offer: %s" % (reply.to_string() if reply is not None else "no reply"))
            return
        p = Gst.Promise.new()
        keep.append(p)
        webrtc.emit("set-local-description", offer, p)
        emit("offer", sdp=offer.sdp.as_text())

    def negotiate(element):
        promise = Gst.Promise.new_with_change_func(on_offer, None, None)
        keep.append(promise)
        element.emit("create-offer", None, promise)

    def on_state(element, _pspec):
        state = element.get_property("connection-state")
        emit("state", state=state.value_nick)

    webrtc.connect("on-negotiation-needed", negotiate)
    webrtc.connect("on-ice-candidate", lambda e, m, c: emit("candidate", candidate=c, sdpMLineIndex=m))
    webrtc.connect("notify::connection-state", on_state)
    loop = GLib.MainLoop()

    def command(msg):
        kind = msg.get("type")
        if kind == "answer":
            _, sdp = GstSdp.SDPMessage.new_from_text(msg["sdp"])
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            p = Gst.Promise.new()
            keep.append(p)
            webrtc.emit("set-remote-description", answer, p)
        elif kind == "candidate":
            webrtc.emit("add-ice-candidate", int(msg.get("sdpMLineIndex", 0)), msg["candidate"])
        elif kind == "bytes":
            emit("bytes", rtp=sent["rtp"])
        elif kind == "quit":
            return False
        return True

    pipe.set_state(Gst.State.PLAYING)
    run_stdin(loop, command)
    pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
