// H.264 and Opus packetizers: NAL splitting and fragmentation on fixtures,
// and x264 access units through our chain into GStreamer's depayloader,
// compared byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/command.h"
#include "rtc/rtp.h"
#include "rtc/rtppacketizer.h"
#include "rtc_test_util.h"

using bytes = std::vector<uint8_t>;
using Separator = rtc::H264RtpPacketizer::Separator;
namespace fs = std::filesystem;

namespace {

// Builds a test NAL unit of at least one byte: the header byte, then bytes i*7+1 with the low bit
// forced on, so every byte after the header is odd and nonzero. For example, i=1 gives 9 and i=2
// gives 15. No zero byte means no start code can turn up inside a unit and split it.
bytes nal(uint8_t header, size_t size, uint8_t fill = 0x5A)
{
    bytes n(size, fill);
    n[0] = header;
    for (size_t i = 1; i < size; ++i)
        n[i] = uint8_t(i * 7 + 1) | 1;  // never 00 00 01 inside
    return n;
}

// Joins units into an Annex B stream, putting 00 00 00 01 before each unit when longCodes is set
// and 00 00 01 otherwise. The splitter tests depend on both forms and on the two mixed.
bytes annexB(const std::vector<bytes>& units, bool longCodes = true)
{
    bytes out;
    for (const auto& u : units) {
        if (longCodes)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// splitNalUnits returns (offset, length) pairs into au. Each range is copied out, so the result
// holds the bare units with their separators removed.
std::vector<bytes> split(const bytes& au, Separator sep)
{
    std::vector<bytes> out;
    for (auto [off, len] : rtc::H264RtpPacketizer::splitNalUnits(au.data(), au.size(), sep))
        out.emplace_back(au.begin() + off, au.begin() + off + len);
    return out;
}

// headers[i] and payloads[i] describe the same RTP packet, in send order.
struct Packets {
    std::vector<rtc::rtp::Header> headers;
    std::vector<bytes> payloads;
};

// Runs one frame through the packetizer with no send callback. outgoing replaces the vector's
// contents with the RTP packets it made. A null info makes the packetizer stamp the timestamp kept
// in its config; a FrameInfo sets the timestamp itself.
Packets packetize(rtc::RtpPacketizer& p, const bytes& frame, std::shared_ptr<rtc::FrameInfo> info = nullptr)
{
    auto m = rtc::make_message(frame.data(), frame.size());
    m->frameInfo = info;
    rtc::message_vector v{m};
    p.outgoing(v, nullptr);
    Packets out;
    for (auto& pkt : v) {
        rtc::rtp::Header h;
        // A parse failure is reported, but its header is still kept so the index pairing with
        // payloads holds.
        EXPECT_TRUE(rtc::rtp::parse(pkt->bytes(), pkt->size(), &h));
        out.headers.push_back(h);
        // The payload is everything after the parsed header, padding and extensions included in
        // headerSize.
        out.payloads.emplace_back(pkt->bytes() + h.headerSize, pkt->bytes() + pkt->size());
    }
    return out;
}

// Reassembles single NAL unit and FU-A payloads.
std::vector<bytes> depacketize(const std::vector<bytes>& payloads)
{
    // fu collects one fragmented unit across packets. Any type other than 28 (FU-A) is taken as a
    // whole single-NAL-unit payload.
    std::vector<bytes> units;
    bytes fu;
    for (const auto& p : payloads) {
        uint8_t type = p[0] & 0x1F;
        if (type != 28) {
            units.push_back(p);
            continue;
        }
        // The start bit begins a new unit. The original header is rebuilt from the indicator's F
        // and NRI bits plus the FU header's type. For example, indicator 0x7C with FU header 0x85
        // gives 0x65.
        if (p[1] & 0x80)
            fu = {uint8_t((p[0] & 0xE0) | (p[1] & 0x1F))};
        // Skips the two FU bytes (indicator and FU header) and appends the fragment's data.
        fu.insert(fu.end(), p.begin() + 2, p.end());
        // The end bit completes the unit. A unit with no end packet never reaches the result.
        if (p[1] & 0x40)
            units.push_back(fu);
    }
    return units;
}

// The default sequence 65534 makes a multi-packet frame cross the 16-bit wrap.
std::shared_ptr<rtc::RtpPacketizationConfig> config(uint16_t seq = 65534, uint32_t ts = 123456)
{
    return std::make_shared<rtc::RtpPacketizationConfig>(0xCAFEBABE, "car-video", 102, 90000, seq, ts);
}

TEST(H264Split, StartCodesLengthsAndTrailingZeros)
{
    bytes a = nal(0x67, 10), b = nal(0x68, 4), c = nal(0x65, 30);
    // The cases cover these rules. A long code read in ShortStartSequence mode still yields clean
    // units. Zeros trailing a unit are not part of it. Bytes before the first code are dropped.
    // Back-to-back codes produce no empty units. In Length mode each unit carries a 4-byte
    // big-endian prefix, and a prefix claiming more bytes than remain is dropped. In the last
    // case, the four trailing bytes 00 00 01 00 read as a length of 256 with nothing after it.
    struct Case {
        const char* name;
        bytes au;
        Separator sep;
        std::vector<bytes> want;
    } cases[] = {
        {"long codes", annexB({a, b, c}), Separator::StartSequence, {a, b, c}},
        {"short codes", annexB({a, b, c}, false), Separator::StartSequence, {a, b, c}},
        {"mixed", [&] { bytes x = annexB({a}); bytes y = annexB({b, c}, false); x.insert(x.end(), y.begin(), y.end()); return x; }(),
         Separator::StartSequence, {a, b, c}},
        {"long only", annexB({a, b, c}), Separator::LongStartSequence, {a, b, c}},
        {"short only, long given", annexB({a, b}), Separator::ShortStartSequence, {a, b}},
        {"trailing zeros", [&] { bytes x = annexB({a}); x.insert(x.end(), {0, 0}); bytes y = annexB({b}); x.insert(x.end(), y.begin(), y.end()); x.push_back(0); return x; }(),
         Separator::StartSequence, {a, b}},
        {"bytes before the first code", [&] { bytes x = {0x12, 0x34}; bytes y = annexB({a}); x.insert(x.end(), y.begin(), y.end()); return x; }(),
         Separator::StartSequence, {a}},
        {"empty units", bytes{0, 0, 0, 1, 0, 0, 0, 1}, Separator::StartSequence, {}},
        {"no start code", a, Separator::StartSequence, {}},
        {"lengths", [&] { bytes x; for (const bytes* u : {&a, &c}) { x.insert(x.end(), {0, 0, 0, uint8_t(u->size())}); x.insert(x.end(), u->begin(), u->end()); } return x; }(),
         Separator::Length, {a, c}},
        {"length past the end", [&] { bytes x = {0, 0, 0, 10}; x.insert(x.end(), a.begin(), a.end()); x.insert(x.end(), {0, 0, 1, 0}); return x; }(),
         Separator::Length, {a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.au, c.sep), c.want);
    }
}

TEST(H264Packetizer, FragmentSizeBoundary)
{
    // F is the largest RTP payload. A unit of up to F bytes goes as one packet. A larger unit
    // drops its 1-byte header and travels as FU-A pieces of at most F-2 data bytes, each behind a
    // 2-byte FU prefix. For example, F+1 = 1051 leaves 1050 data bytes: 1048 in the first packet
    // (1050 bytes with prefix) and 2 in the second (4 bytes). Likewise 2*(F-2)+1 fills exactly two
    // packets.
    const size_t F = 1050;
    struct Case {
        size_t size;
        std::vector<size_t> payloadSizes;
    } cases[] = {
        {1, {1}},
        {F - 1, {F - 1}},
        {F, {F}},                // exactly the fragment size: one packet
        {F + 1, {F, 4}},         // one more: FU-A, 2 header bytes each
        {2 * (F - 2) + 1, {F, F}},
        {2 * (F - 2) + 2, {F, F, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh packetizer and config for each case, so sequence numbers from one case do not
        // carry into the next.
        rtc::H264RtpPacketizer p(Separator::StartSequence, config(), F);
        bytes unit = nal(0x65, c.size);
        auto out = packetize(p, annexB({unit}));
        std::vector<size_t> sizes;
        for (const auto& pl : out.payloads)
            sizes.push_back(pl.size());
        EXPECT_EQ(sizes, c.payloadSizes);
        // The reassembled units must match the input byte for byte, whichever path was taken.
        EXPECT_EQ(depacketize(out.payloads), std::vector<bytes>{unit});
        if (out.payloads.size() > 1) {
            // 0x65 & 0xE0 = 0x60, and with type 28 this gives indicator 0x7C. The unit's own type
            // 5 sits in the FU header.
            EXPECT_EQ(out.payloads[0][0], (0x65 & 0xE0) | 28);  // NRI kept
            EXPECT_EQ(out.payloads[0][1], 0x80 | 5);             // start
            EXPECT_EQ(out.payloads.back()[1], 0x40 | 5);         // end
        }
    }
}

TEST(H264Packetizer, OneTimestampPerAccessUnitMarkerOnLast)
{
    auto cfg = config(65534, 1000);
    rtc::H264RtpPacketizer p(Separator::StartSequence, cfg, 1050);
    bytes au = annexB({nal(0x67, 20), nal(0x68, 5), nal(0x65, 3000)});
    auto out = packetize(p, au);
    // The 20- and 5-byte units go as one packet each. The 3000-byte unit has 2999 data bytes,
    // split 1048 + 1048 + 903 into three FU-A packets.
    ASSERT_EQ(out.headers.size(), 2u + 3u);
    for (size_t i = 0; i < out.headers.size(); ++i) {
        const auto& h = out.headers[i];
        EXPECT_EQ(h.timestamp, 1000u);
        EXPECT_EQ(h.ssrc, 0xCAFEBABEu);
        EXPECT_EQ(h.payloadType, 102);
        // Sequence numbers run 65534, 65535, 0, 1, 2.
        EXPECT_EQ(h.sequence, uint16_t(65534 + i));  // wraps
        EXPECT_EQ(h.marker, i + 1 == out.headers.size());
    }
    // The config keeps the next sequence to use: uint16_t(65539) = 3.
    EXPECT_EQ(cfg->sequenceNumber.load(), uint16_t(65534 + 5));

    // The next frame takes the timestamp set on the track, or its own.
    cfg->timestamp.store(4750);
    auto next = packetize(p, annexB({nal(0x41, 10)}));
    ASSERT_EQ(next.headers.size(), 1u);
    EXPECT_EQ(next.headers[0].timestamp, 4750u);
    EXPECT_EQ(next.headers[0].sequence, 3);
    EXPECT_TRUE(next.headers[0].marker);
    auto own = packetize(p, annexB({nal(0x41, 10)}), std::make_shared<rtc::FrameInfo>(99));
    EXPECT_EQ(own.headers[0].timestamp, 99u);
}

// {1, 2, 3} holds no start code, so the frame yields no units and sends nothing. The Control
// message is passed through unchanged.
TEST(H264Packetizer, FrameWithoutUnitsSendsNothingAndControlPasses)
{
    rtc::H264RtpPacketizer p(Separator::StartSequence, config(), 1050);
    bytes junk = {1, 2, 3};
    auto frame = rtc::make_message(junk.data(), junk.size());
    auto rtcp = rtc::make_message(junk.data(), junk.size(), rtc::Message::Control);
    rtc::message_vector v{frame, rtcp};
    p.outgoing(v, nullptr);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], rtcp);
}

TEST(OpusPacketizer, OnePacketPerFrameWithoutMarker)
{
    // Arguments in the same order as config(): ssrc 7, PT 111, 48 kHz clock, sequence 10,
    // timestamp 960.
    auto cfg = std::make_shared<rtc::RtpPacketizationConfig>(7, "car-audio", 111, 48000, 10, 960);
    rtc::OpusRtpPacketizer p(cfg);
    bytes frame(160, 0xAB);
    auto out = packetize(p, frame);
    ASSERT_EQ(out.headers.size(), 1u);
    EXPECT_FALSE(out.headers[0].marker);
    EXPECT_EQ(out.headers[0].timestamp, 960u);
    EXPECT_EQ(out.headers[0].sequence, 10);
    EXPECT_EQ(out.headers[0].payloadType, 111);
    EXPECT_EQ(out.payloads[0], frame);
}

// --- against GStreamer ------------------------------------------------------

// The finished files "<prefix>NNNNN.h264" (multifilesink renames its
// temporary files into place).
std::vector<std::string> frameFiles(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload, a missing directory gives an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        // Keeps names that start with prefix (rfind at position 0) and end in ".h264".
        if (n.rfind(prefix, 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".h264") == 0)
            names.push_back(e.path().string());
    }
    // The index is zero-padded (%05d), so lexical order is frame order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<bytes> readFrames(const std::string& dir, const std::string& prefix)
{
    std::vector<bytes> frames;
    for (const auto& n : frameFiles(dir, prefix)) {
        std::string s = testsupport::read_file(n);
        frames.emplace_back(s.begin(), s.end());
    }
    return frames;
}

// Used to poll a receiver's progress while it is still writing.
size_t countFiles(const std::string& dir, const std::string& prefix)
{
    return frameFiles(dir, prefix).size();
}

// port is declared before child, so it is set before the lambda building the command line reads
// it.
struct DepayReceiver {
    // rtph264depay (+ h264parse) writing one file per access unit.
    DepayReceiver(const std::string& dir, bool parse)
        : port(testsupport::free_udp_port()),
          child([&] {
              // A large socket buffer (root may force it) rides out a
              // receiver that the loaded machine leaves waiting.
              std::vector<std::string> argv = {"gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1",
                                               "port=" + std::to_string(port), "buffer-size=8388608",
                                               "caps=application/x-rtp,media=video,clock-rate=90000,"
                                               "encoding-name=H264,payload=96",
                                               "!", "rtph264depay", "!"};
              // Without h264parse, the depayloader's output is written as it is.
              if (parse)
                  argv.insert(argv.end(), {"h264parse", "!"});
              // Byte-stream with access-unit alignment, so multifilesink writes one file per
              // access unit.
              argv.insert(argv.end(), {"video/x-h264,stream-format=byte-stream,alignment=au", "!",
                                       "multifilesink", "location=" + dir + "/out_%05d.h264"});
              return argv;
          }())
    {
    }
    int port;
    testsupport::ChildProcess child;
};

// A track over plain RTP towards a GStreamer receiver on `port`.
struct SendingTrack {
    // Each call below must return 0. The packetizer uses the track's own ssrc and PT 96 so the
    // receiver's caps accept the packets.
    explicit SendingTrack(int port, uint16_t fragment = 1050)
    {
        rtctest::PlainPeer::TrackParams tp;
        tp.payloadType = 96;
        tp.mid = "video0";
        tr = peer.addTrack(tp);
        auto init = rtctest::PlainPeer::packetizer(tp.ssrc, 96, 90000, "car-video");
        init.maxFragmentSize = fragment;
        EXPECT_EQ(rtcSetH264Packetizer(tr, &init), 0);
        EXPECT_EQ(rtcChainRtcpSrReporter(tr), 0);
        EXPECT_EQ(rtcChainRtcpNackResponder(tr, 512), 0);
        // Paced well below what a loaded receiver's socket buffer takes.
        EXPECT_EQ(rtcChainPacingHandler(tr, 4000000, 5), 0);
        // The track opens only after the remote offer and a candidate aimed at the receiver's
        // loopback port are both in place.
        EXPECT_EQ(rtcSetRemoteDescription(peer.pc, rtctest::fixture("webrtcbin_video.sdp").c_str(), "offer"), 0);
        std::string cand = "candidate:1 1 UDP 2122260223 127.0.0.1 " + std::to_string(port) + " typ host";
        EXPECT_EQ(rtcAddRemoteCandidate(peer.pc, cand.c_str(), "video0"), 0);
        // Sending before "open" would not reach the receiver.
        EXPECT_TRUE(peer.rec.waitCount("open", 1));
    }
    // The RTP timestamp is set before each message, so every packet of this access unit carries
    // ts.
    void send(const bytes& au, uint32_t ts)
    {
        ASSERT_EQ(rtcSetTrackRtpTimestamp(tr, ts), 0);
        ASSERT_EQ(rtcSendMessage(tr, reinterpret_cast<const char*>(au.data()), int(au.size())), 0);
    }
    rtctest::PlainPeer peer;
    int tr = -1;
};

// Splits an Annex B access unit into bare NAL units, so comparisons ignore start-code length.
std::vector<bytes> units(const bytes& au)
{
    return split(au, Separator::StartSequence);
}

TEST(H264AgainstGStreamer, X264AccessUnitsSurviveDepayAndParse)
{
    testsupport::TempDir dir;
    // Encodes 36 frames with x264, one Annex B access unit per file. The command gets a 60 s
    // timeout.
    auto r = run_command(
        {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=36", "pattern=ball", "!",
         "video/x-raw,format=I420,width=640,height=480,framerate=24/1", "!", "x264enc", "tune=zerolatency",
         "speed-preset=ultrafast", "key-int-max=12", "bitrate=2000", "!",
         "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au", "!", "multifilesink",
         "location=" + dir.path() + "/au_%05d.h264"},
        [] {
            command_options_t o;
            o.timeout_ms = 60000;
            return o;
        }());
    ASSERT_EQ(r.status, 0);
    auto input = readFrames(dir.path(), "au_");
    ASSERT_EQ(input.size(), 36u);
    // Both single NAL unit packets and FU-A are exercised.
    size_t small = 0, large = 0;
    // Units of up to 1050 bytes go as single packets, larger ones as FU-A. The asserts below
    // require both kinds in the input.
    for (const auto& au : input)
        for (const auto& u : units(au))
            (u.size() <= 1050 ? small : large)++;
    ASSERT_GT(small, 0u);
    ASSERT_GT(large, 0u);

    DepayReceiver rx(dir.path(), true);
    ASSERT_TRUE(rx.child.running());
    // Waits until the receiver has bound its UDP port, so early packets are not lost.
    ASSERT_TRUE(testsupport::eventually([&] { return rtctest::udpPortTaken(rx.port); }, 20000));
    SendingTrack tx(rx.port);
    // 3750 ticks per frame is 90000 Hz / 24 fps.
    uint32_t ts = 5000;
    for (const auto& au : input) {
        tx.send(au, ts);
        ts += 3750;
    }
    // h264parse gives an access unit out once the next one begins: a
    // closing access unit delimiter lets the last real one through.
    tx.send({0, 0, 0, 1, 0x09, 0xF0}, ts);
    EXPECT_TRUE(testsupport::eventually([&] { return countFiles(dir.path(), "out_") >= input.size(); }, 30000));
    ASSERT_EQ(rx.child.stop(SIGINT, 10000), 0);  // -e: end-of-stream, files flushed
    auto output = readFrames(dir.path(), "out_");
    // The closing delimiter may produce one more file than the input, so only the first
    // input.size() files are compared.
    ASSERT_GE(output.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units(output[i]), units(input[i]));
    }
}

TEST(H264AgainstGStreamer, UnitsOfExactlyTheFragmentSizeAndOneMore)
{
    testsupport::TempDir dir;
    DepayReceiver rx(dir.path(), false);
    ASSERT_TRUE(testsupport::eventually([&] { return rtctest::udpPortTaken(rx.port); }, 20000));
    const size_t F = 1050;
    SendingTrack tx(rx.port, F);
    // Unit sizes of exactly F (single packet), F+1 (FU-A) and 3F. 3F is 3149 data bytes, which
    // makes four FU-A packets: 1048 three times, then 5.
    std::vector<std::vector<bytes>> frames = {
        {nal(0x67, 12), nal(0x68, 4), nal(0x65, F)},
        {nal(0x41, F + 1)},
        {nal(0x41, F), nal(0x41, F + 1), nal(0x41, 1)},
        {nal(0x41, 3 * F)},
    };
    uint32_t ts = 90000;
    for (const auto& f : frames) {
        tx.send(annexB(f), ts);
        ts += 3750;
    }
    // The depayloader closes an access unit at its marker packet.
    EXPECT_TRUE(testsupport::eventually([&] { return countFiles(dir.path(), "out_") >= frames.size(); }, 20000));
    ASSERT_EQ(rx.child.stop(SIGINT, 10000), 0);  // -e: end-of-stream, files flushed
    auto output = readFrames(dir.path(), "out_");
    // Without h264parse, each marker closes exactly one access unit, so the counts must match.
    ASSERT_EQ(output.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(units(output[i]), frames[i]) << "frame " << i;
}

}  // namespace
