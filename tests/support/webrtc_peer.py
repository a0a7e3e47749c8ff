#!/usr/bin/python3
"""A GStreamer webrtcbin receiver for tests: it makes the offer (recvonly
H.264 and Opus, and a data channel when asked), decodes what arrives and
reports back.

Talks JSON, one object a line: events on stdout, commands on stdin.
Events: offer {sdp}, candidate {candidate, sdpMLineIndex}, gathering-done,
state {what, state}, datachannel {state}, stats {...}, error {message}.
Commands: answer {sdp}, candidate {candidate, sdpMLineIndex}, keyframe
(a forced key-unit event upstream of the video depayloader, which the RTP
session turns into a PLI), stats, quit. End of stdin quits too.
Runs under Debian's /usr/bin/python3 (it needs gi).
"""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstVideo, GstWebRTC  # noqa: E402

VIDEO_PT = 102
AUDIO_PT = 111
TWCC_ID = 3
TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"

# Looked up once on the main thread: PyGObject fills enum classes lazily,
# and two streaming threads doing it at once can see a half-made class.
SRC = BUFFER_PROBE = DELTA_UNIT = PROBE_OK = None


def resolve_enums():
    global SRC, BUFFER_PROBE, DELTA_UNIT, PROBE_OK
    SRC = Gst.PadDirection.SRC
    BUFFER_PROBE = Gst.PadProbeType.BUFFER
    DELTA_UNIT = Gst.BufferFlags.DELTA_UNIT
    PROBE_OK = Gst.PadProbeReturn.OK


def emit(kind, **fields):
    fields["type"] = kind
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, args):
        self.args = args
        self.counts = {"video_frames": 0, "video_keyframes": 0, "audio_frames": 0, "video_buffers": 0}
        self.keep = []  # Python must hold these or webrtcbin's objects go away under it
        self.depay = None
        self.pipe = Gst.Pipeline.new("peer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "recv")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        if args.stun:
            self.webrtc.set_property("stun-server", args.stun)
        if args.turn:
            self.webrtc.set_property("turn-server", args.turn)
        if args.relay_only:
            self.webrtc.set_property("ice-transport-policy", GstWebRTC.WebRTCICETransportPolicy.RELAY)
        self.pipe.add(self.webrtc)
        rtpbin = self.webrtc.get_by_name("rtpbin")
        if rtpbin is not None:
            rtpbin.connect("new-jitterbuffer", self.on_jitterbuffer)

        ice = self.webrtc.get_property("ice-agent")
        self.keep.append(ice)
        ice.set_property("ice-tcp", False)
        agent = ice.get_property("agent")
        self.keep.append(agent)
        agent.set_property("upnp", False)
        for ip in args.local_ip:
            ice.emit("add-local-ip-address", ip)

        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("pad-added", self.on_pad_added)
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.webrtc.connect("notify::connection-state", self.on_state, "connection")
        self.webrtc.connect("notify::ice-connection-state", self.on_state, "ice")

        if args.video:
            text = ("application/x-rtp,media=video,encoding-name=H264,payload=%d,clock-rate=90000,"
                    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                    "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
                    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true" % VIDEO_PT)
            if args.transport_cc:
                # GStreamer's RTP session has no REMB; with this extension
                # on the packets it sends transport-cc feedback instead.
                text += ',extmap-%d=(string)"%s",rtcp-fb-transport-cc=(boolean)true' % (TWCC_ID, TWCC_URI)
            caps = Gst.Caps.from_string(text)
            t = self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)
            t.set_property("do-nack", True)
            self.keep.append(t)
        if args.audio:
            caps = Gst.Caps.from_string(
                "application/x-rtp,media=audio,encoding-name=OPUS,payload=%d,clock-rate=48000,"
                "encoding-params=(string)2" % AUDIO_PT)
            t = self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)
            self.keep.append(t)
        self.channel = None

    def start(self):
        self.pipe.set_state(Gst.State.PLAYING)
        if self.args.data:
            self.channel = self.webrtc.emit("create-data-channel", "chat", None)
            if self.channel is None:
                emit("error", message="create-data-channel failed")
            else:
                self.channel.connect("on-open", lambda ch: emit("datachannel", state="open"))
                self.channel.connect("on-close", lambda ch: emit("datachannel", state="closed"))
                self.keep.append(self.channel)
        # One offer, once everything it must carry exists.
        GLib.idle_add(self.make_offer)

    # negotiation
    def make_offer(self):
        promise = Gst.Promise.new_with_change_func(self.on_offer_created, self.webrtc, None)
        self.keep.append(promise)
        self.webrtc.emit("create-offer", None, promise)
        return False

    def on_offer_created(self, promise, element, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        p = Gst.Promise.new()
        self.keep.append(p)
        element.emit("set-local-description", offer, p)
        emit("offer", sdp=offer.sdp.as_text())

    def on_ice_candidate(self, element, mline, candidate):
        emit("candidate", candidate=candidate, sdpMLineIndex=mline)

    def on_gathering(self, element, _):
        if element.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            emit("gathering-done")

    def on_state(self, element, pspec, what):
        value = element.get_property(pspec.name)
        name = value.value_nick if hasattr(value, "value_nick") else str(value)
        # Monotonic seconds: the same clock as the test's steady clock.
        emit("state", what=what, state=name, t=time.monotonic())

    def set_answer(self, sdp_text):
        ok, sdp = GstSdp.SDPMessage.new_from_text(sdp_text)
        if ok != GstSdp.SDPResult.OK:
            emit("error", message="answer does not parse")
            return
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
        p = Gst.Promise.new()
        self.keep.append(p)
        self.webrtc.emit("set-remote-description", answer, p)

    # media
    def on_pad_added(self, element, pad):
        if pad.get_direction() != SRC:
            return
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_string("media")
        if media == "video":
            chain = ["rtph264depay", "h264parse", "openh264dec", "fakesink"]
        elif media == "audio":
            chain = ["rtpopusdepay", "opusdec", "fakesink"]
        else:
            return
        elements = [Gst.ElementFactory.make(n) for n in chain]
        for e in elements:
            self.pipe.add(e)
        for a, b in zip(elements, elements[1:]):
            a.link(b)
        sink = elements[-1]
        sink.set_property("sync", False)
        sink.set_property("signal-handoffs", True)
        key = "video_frames" if media == "video" else "audio_frames"
        sink.connect("handoff", lambda s, buf, p, k=key: self.count(k))
        if media == "video":
            self.depay = elements[0]
            parse_src = elements[1].get_static_pad("src")
            parse_src.add_probe(BUFFER_PROBE, self.on_parsed)
        for e in elements:
            e.sync_state_with_parent()
        pad.link(elements[0].get_static_pad("sink"))

    def on_jitterbuffer(self, rtpbin, jb, session, ssrc):
        # webrtcbin 1.22 leaves do-nack off the jitter buffer unless RTX was
        # negotiated; a receiver that asks for plain retransmission is what
        # the tests want.
        jb.set_property("do-retransmission", True)

    def count(self, key):
        self.counts[key] += 1

    def on_parsed(self, pad, info):
        buf = info.get_buffer()
        if self.counts["video_buffers"] == 0:
            emit("first_video", t=time.monotonic())
        self.counts["video_buffers"] += 1
        if not buf.has_flags(DELTA_UNIT):
            self.counts["video_keyframes"] += 1
        return PROBE_OK

    def request_keyframe(self):
        if self.depay is None:
            emit("error", message="no video yet")
            return
        ev = GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0)
        self.depay.get_static_pad("sink").push_event(ev)

    def report_stats(self):
        promise = Gst.Promise.new_with_change_func(self.on_stats, None, None)
        self.keep.append(promise)
        self.webrtc.emit("get-stats", None, promise)

    def on_stats(self, promise, _a, _b):
        out = dict(self.counts)
        reply = promise.get_reply()
        inbound = {}

        def visit(field_id, value, _):
            if isinstance(value, Gst.Structure):
                ok, kind = value.get_enum("type", GstWebRTC.WebRTCStatsType.__gtype__)
                if ok and kind == GstWebRTC.WebRTCStatsType.INBOUND_RTP:
                    for name in ("packets-received", "packets-lost", "nack-count", "pli-count", "fir-count"):
                        if value.has_field(name):
                            inbound_key = value.get_string("kind") or str(value.get_value("ssrc"))
                            inbound.setdefault(inbound_key, {})[name] = value.get_value(name)
            return True

        if reply is not None:
            reply.foreach(visit, None)
        out["inbound"] = inbound
        GLib.idle_add(lambda: emit("stats", **out) and False)

    # commands
    def on_stdin(self, source, condition):
        # Raw reads: sys.stdin.readline() would keep the rest of a chunk in
        # Python's buffer, where no further IO_IN ever announces it (an
        # answer and a candidate written together left the candidate
        # unread until the next command).
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.loop.quit()
            return False
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if not self.command(line):
                self.loop.quit()
                return False
        return True

    def command(self, line):
        try:
            msg = json.loads(line)
        except ValueError:
            emit("error", message="bad command")
            return True
        kind = msg.get("type")
        if kind == "answer":
            self.set_answer(msg["sdp"])
        elif kind == "candidate":
            self.webrtc.emit("add-ice-candidate", int(msg.get("sdpMLineIndex", 0)), msg["candidate"])
        elif kind == "keyframe":
            self.request_keyframe()
        elif kind == "stats":
            self.report_stats()
        elif kind == "quit":
            return False
        return True

    def run(self):
        self.loop = GLib.MainLoop()
        self.pending = b""
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_stdin)
        self.start()
        self.loop.run()
        self.pipe.set_state(Gst.State.NULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--video", action="store_true")
    ap.add_argument("--audio", action="store_true")
    ap.add_argument("--data", action="store_true")
    ap.add_argument("--stun")
    ap.add_argument("--turn", help="turn://user:password@host:port[?transport=tcp]")
    ap.add_argument("--relay-only", action="store_true")
    ap.add_argument("--transport-cc", action="store_true")
    ap.add_argument("--local-ip", action="append", default=[])
    args = ap.parse_args()
    Gst.init(None)
    resolve_enums()
    Peer(args).run()


if __name__ == "__main__":
    main()
