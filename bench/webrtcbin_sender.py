#!/usr/bin/python3
"""GStreamer's own WebRTC send path, for comparison in bench_rtc_transport:
webrtcbin offers one send-only H.264 track and sends a pre-encoded clip
(Annex B, looped) as fast as the pipeline runs: h264parse, rtph264pay,
SRTP, nicesink. Before the connection is up the packets go nowhere; the
benchmark measures once it is.

JSON lines like tests/support/webrtc_peer.py: events offer, candidate,
state, bytes {rtp}; commands answer, candidate, bytes, quit.
"""

import argparse
import json
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def emit(kind, **fields):
    fields["type"] = kind
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clip", required=True)
    ap.add_argument("--local-ip", default="127.0.0.1")
    args = ap.parse_args()
    Gst.init(None)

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
    pipe.set_state(Gst.State.PLAYING)
    loop.run()
    pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
