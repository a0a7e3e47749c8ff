// The flat interface over the plain RTP transport: ids, callbacks and their
// threads, sending, RTCP feedback, the pacer functions and clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include "rtc/rtp.h"
#include "rtc_test_util.h"
#include "support/rtp_tools.h"
#include "support/support.h"

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using rtctest::PlainPeer;
using rtctest::UdpPeer;

namespace {

// Guards g_log on both sides: captureLog appends under it and every LogScope read takes it too.
std::mutex g_logMutex;
// Every message logged since the last LogScope was made, oldest first; has() matches whole
// messages only, not parts of them.
std::vector<std::string> g_log;

// Logger callback handed to rtcInitLogger; the level is ignored and each message is copied into
// g_log.
void captureLog(rtcLogLevel, const char* message)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(message);
}

// While alive, routes verbose library logging into g_log. Create it after any setup whose messages
// should not count, since the constructor clears what came before; the destructor turns logging
// off and drops the callback.
struct LogScope {
    LogScope()
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
        rtcInitLogger(RTC_LOG_VERBOSE, captureLog);
    }
    ~LogScope() { rtcInitLogger(RTC_LOG_NONE, nullptr); }
    bool has(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return std::find(g_log.begin(), g_log.end(), text) != g_log.end();
    }
    // Returns the newest message, or an empty string when nothing was logged; it shows what was
    // logged instead when an expected message is missing.
    std::string last() const
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return g_log.empty() ? "" : g_log.back();
    }
};

// Distinct SSRCs for the video and audio tracks, so packets and feedback can be told apart by
// stream.
const uint32_t kVideoSsrc = 0x11223344;
const uint32_t kAudioSsrc = 0x55667788;

// Builds an Annex B byte stream. Each pair gives a unit's header byte and its size counting that
// byte, written after a four-byte start code. Fill bytes are i | 1, always odd and so never zero,
// so no start code can appear inside a unit; for example {0x65, 3} yields 0 0 0 1 0x65 1 3.
bytes annexB(std::initializer_list<std::pair<uint8_t, size_t>> units)
{
    bytes out;
    for (auto [header, size] : units) {
        out.insert(out.end(), {0, 0, 0, 1, header});
        for (size_t i = 1; i < size; ++i)
            out.push_back(uint8_t(i | 1));
    }
    return out;
}

// Sends one whole frame through rtcSendMessage; the size is narrowed to int, which the frames
// built here fit.
int sendFrame(int tr, const bytes& frame)
{
    return rtcSendMessage(tr, reinterpret_cast<const char*>(frame.data()), int(frame.size()));
}

// RTCP is ruled out first because an RTCP packet can also pass an RTP header parse; only then is
// the SSRC compared.
bool isRtpOf(const bytes& d, uint32_t ssrc)
{
    rtc::rtp::Header h;
    return !rtctest::isRtcpPacket(d) && rtc::rtp::parse(d.data(), d.size(), &h) && h.ssrc == ssrc;
}

// Reads the RTP sequence number at byte 2; callers check that the packet is RTP before calling
// this.
uint16_t seqOf(const bytes& d)
{
    return rtc::load16(d.data() + 2);
}

// Writes the media SSRC at byte 8 and the sequence number at byte 12 of a fixed sixteen-byte
// template; all other bytes stay as written.
bytes nack(uint32_t media, uint16_t seq)
{
    bytes p = {0x81, 0xCD, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0, 0, 0, 0};
    rtc::store32(p.data() + 8, media);
    rtc::store16(p.data() + 12, seq);
    return p;
}

// A connected peer with an H.264 track carrying the sender's chain.
struct VideoPeer {
    // The default pacing bitrate is high enough that frames pass straight through; tests that want
    // packets held lower it later with rtcSetPacingBitrate. The packetizer is set before anything
    // is chained, since chaining an SR reporter without one is refused (see ArgumentsRefused).
    explicit VideoPeer(uint32_t pacingBitrate = 50000000, bool audio = false)
    {
        PlainPeer::TrackParams tp;
        tp.ssrc = kVideoSsrc;
        tr = peer.addTrack(tp);
        auto init = PlainPeer::packetizer(kVideoSsrc, 96, 90000, "car-video");
        EXPECT_EQ(rtcSetH264Packetizer(tr, &init), 0);
        EXPECT_EQ(rtcChainRtcpSrReporter(tr), 0);
        EXPECT_EQ(rtcChainRtcpNackResponder(tr, 512), 0);
        EXPECT_EQ(rtcChainPliHandler(tr, rtctest::Recorder::onPli), 0);
        EXPECT_EQ(rtcChainRembHandler(tr, rtctest::Recorder::onRemb), 0);
        EXPECT_EQ(rtcChainPacingHandler(tr, pacingBitrate, 5), 0);
        if (audio) {
            PlainPeer::TrackParams a;
            a.codec = RTC_CODEC_OPUS;
            a.payloadType = 111;
            a.mid = "1";
            a.ssrc = kAudioSsrc;
            a.name = a.trackId = "car-audio";
            at = peer.addTrack(a);
            auto ainit = PlainPeer::packetizer(kAudioSsrc, 111, 48000, "car-audio");
            EXPECT_EQ(rtcSetOpusPacketizer(at, &ainit), 0);
            EXPECT_EQ(rtcChainRtcpSrReporter(at), 0);
            EXPECT_EQ(rtcChainRtcpNackResponder(at, 512), 0);
            EXPECT_EQ(rtcChainPliHandler(at, rtctest::Recorder::onPli), 0);
        }
        // The offer must carry the audio section when the audio track exists; construction then
        // waits for one open event per track, two with audio.
        EXPECT_FALSE(peer.connect(rtctest::simpleOffer(audio), udp).empty());
        EXPECT_TRUE(peer.rec.waitCount("open", audio ? 2 : 1));
    }
    // udp is the remote end on loopback; tr and at stay -1 when that track was not added.
    UdpPeer udp;
    PlainPeer peer;
    int tr = -1;
    int at = -1;
};

// Ids come from one increasing counter: each new connection or track gets a larger id than any
// before it, whichever connection owns it.
TEST(FlatInterface, IdsOfConnectionsAndTracksShareOneSpace)
{
    PlainPeer a, b;
    ASSERT_GT(a.pc, 0);
    ASSERT_GT(b.pc, a.pc);
    PlainPeer::TrackParams tp;
    int t1 = a.addTrack(tp);
    ASSERT_GT(t1, b.pc);
    tp.mid = "1";
    int t2 = b.addTrack(tp);
    ASSERT_GT(t2, t1);
    // A track id is no peer connection and the other way round.
    EXPECT_EQ(rtcSetRemoteDescription(t1, rtctest::simpleOffer().c_str(), "offer"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetOpenCallback(a.pc, rtctest::Recorder::onOpen), RTC_ERR_INVALID);
    EXPECT_FALSE(rtcIsOpen(a.pc));
    EXPECT_EQ(rtcDeleteTrack(a.pc), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeletePeerConnection(t1), RTC_ERR_INVALID);
    // Deleting a connection takes its tracks with it.
    EXPECT_EQ(rtcDeletePeerConnection(a.pc), 0);
    // With the connection deleted, its track t1 is gone too, and the connection id itself is
    // refused a second time.
    EXPECT_EQ(rtcDeleteTrack(t1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeletePeerConnection(a.pc), RTC_ERR_INVALID);
    // The id is cleared because the connection is already deleted.
    a.pc = -1;
    // t2 belongs to b, which is still alive, so it can be deleted once and then no more.
    EXPECT_EQ(rtcDeleteTrack(t2), 0);
    EXPECT_EQ(rtcDeleteTrack(t2), RTC_ERR_INVALID);
}

// The simple offer without the line that starts with `prefix`.
std::string without(const std::string& prefix)
{
    // The prefix must occur in the offer; the erase runs from it through the newline ending its
    // line, so the whole line and its line break go.
    std::string o = rtctest::simpleOffer();
    size_t at = o.find(prefix);
    return o.erase(at, o.find('\n', at) + 1 - at);
}

TEST(FlatInterface, ArgumentsRefused)
{
    PlainPeer p;
    rtcPacketizerInit pinit = PlainPeer::packetizer(1, 96, 90000, "x");
    PlainPeer::TrackParams tp;
    int tr = p.addTrack(tp);
    ASSERT_GT(tr, 0);
    // Each call runs while the array is initialised, in the listed order, so the earlier cases see
    // the track before any packetizer is set and the connection before any offer. INVALID marks
    // bad arguments or unknown ids, FAILURE a well-formed call the connection cannot serve in its
    // state or setup.
    struct Case {
        const char* name;
        int result, want;
    } cases[] = {
        {"null configuration", rtcCreatePeerConnection(nullptr), RTC_ERR_INVALID},
        {"null offer", rtcSetRemoteDescription(p.pc, nullptr, "offer"), RTC_ERR_INVALID},
        {"answer type", rtcSetRemoteDescription(p.pc, rtctest::simpleOffer().c_str(), "answer"), RTC_ERR_FAILURE},
        {"not sdp", rtcSetRemoteDescription(p.pc, "hello", "offer"), RTC_ERR_INVALID},
        {"no ice credentials", rtcSetRemoteDescription(p.pc, without("a=ice-ufrag:abcd\r\n").c_str(), "offer"),
         RTC_ERR_INVALID},
        {"no fingerprint", rtcSetRemoteDescription(p.pc, without("a=fingerprint:").c_str(), "offer"), RTC_ERR_INVALID},
        {"no media", rtcSetRemoteDescription(p.pc, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "offer"),
         RTC_ERR_INVALID},
        {"candidate before offer", rtcAddRemoteCandidate(p.pc, "candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0"),
         RTC_ERR_FAILURE},
        {"null track init", rtcAddTrackEx(p.pc, nullptr), RTC_ERR_INVALID},
        {"null packetizer init", rtcSetH264Packetizer(tr, nullptr), RTC_ERR_INVALID},
        {"sr without packetizer", rtcChainRtcpSrReporter(tr), RTC_ERR_INVALID},
        {"timestamp without packetizer", rtcSetTrackRtpTimestamp(tr, 1), RTC_ERR_INVALID},
        {"capture time without packetizer", rtcSetTrackCaptureTime(tr, 1), RTC_ERR_INVALID},
        {"capture time of unknown track", rtcSetTrackCaptureTime(99999, 1), RTC_ERR_INVALID},
        {"nack of 0 packets", rtcChainRtcpNackResponder(tr, 0), RTC_ERR_INVALID},
        {"null pli callback", rtcChainPliHandler(tr, nullptr), RTC_ERR_INVALID},
        {"null remb callback", rtcChainRembHandler(tr, nullptr), RTC_ERR_INVALID},
        {"send before open", rtcSendMessage(tr, "abc", 3), RTC_ERR_FAILURE},
        {"send null", rtcSendMessage(tr, nullptr, 3), RTC_ERR_INVALID},
        {"unknown pc", rtcSetRemoteDescription(99999, "v=0", "offer"), RTC_ERR_INVALID},
        {"unknown track", rtcSendMessage(99999, "a", 1), RTC_ERR_INVALID},
        {"close unknown", rtcClose(99999), RTC_ERR_INVALID},
        {"packetizer on unknown", rtcSetOpusPacketizer(99999, &pinit), RTC_ERR_INVALID},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.want) << c.name;

    // Each step changes one field so the refusal is due to it alone: 128 does not fit the 7-bit
    // payload type, mid 0 already belongs to tr, and a profile with a line break would add its own
    // SDP line.
    rtcTrackInit init{};
    init.direction = RTC_DIRECTION_SENDONLY;
    init.codec = RTC_CODEC_H264;
    init.payloadType = 128;
    EXPECT_EQ(rtcAddTrackEx(p.pc, &init), RTC_ERR_INVALID);  // payload type
    init.payloadType = 96;
    init.mid = "0";
    EXPECT_EQ(rtcAddTrackEx(p.pc, &init), RTC_ERR_INVALID);  // mid taken
    init.mid = "a b";
    EXPECT_EQ(rtcAddTrackEx(p.pc, &init), RTC_ERR_INVALID);  // not a token
    init.mid = "2";
    init.profile = "x=1\r\na=evil";
    EXPECT_EQ(rtcAddTrackEx(p.pc, &init), RTC_ERR_INVALID);
    init.profile = nullptr;
    // A value outside the codec enum.
    init.codec = rtcCodec(77);
    EXPECT_EQ(rtcAddTrackEx(p.pc, &init), RTC_ERR_INVALID);

    // Options the plain transport cannot honour fail with FAILURE: a proxy, a relay-only policy,
    // and a non-loopback address given either as bindAddress or in localAddresses.
    rtcConfiguration config{};
    config.mediaTransport = RTC_MEDIA_TRANSPORT_PLAIN_RTP;
    config.proxyServer = "http://proxy";
    EXPECT_EQ(rtcCreatePeerConnection(&config), RTC_ERR_FAILURE);
    config.proxyServer = nullptr;
    config.iceTransportPolicy = RTC_TRANSPORT_POLICY_RELAY;
    EXPECT_EQ(rtcCreatePeerConnection(&config), RTC_ERR_FAILURE);
    config.iceTransportPolicy = RTC_TRANSPORT_POLICY_ALL;
    config.bindAddress = "10.1.2.3";  // the test transport stays on loopback
    EXPECT_EQ(rtcCreatePeerConnection(&config), RTC_ERR_FAILURE);
    config.bindAddress = nullptr;
    const char* locals[] = {"10.1.2.3"};  // nor as a listed address
    config.localAddresses = locals;
    config.localAddressesCount = 1;
    EXPECT_EQ(rtcCreatePeerConnection(&config), RTC_ERR_FAILURE);
    // localAddressesCount is still 1 here, so a null list with a count is an invalid argument
    // rather than an unmet option.
    config.localAddresses = nullptr;
    EXPECT_EQ(rtcCreatePeerConnection(&config), RTC_ERR_INVALID);
}

TEST(FlatInterface, AnswerThenCandidatesThenConnectedAndOpen)
{
    UdpPeer udp;
    PlainPeer p;
    PlainPeer::TrackParams tp;
    int tr = p.addTrack(tp);
    // Both queries need a connected transport, so before the offer they report NOT_AVAIL.
    char local[256], remote[256];
    EXPECT_EQ(rtcGetSelectedCandidatePair(p.pc, local, sizeof local, remote, sizeof remote), RTC_ERR_NOT_AVAIL);
    EXPECT_EQ(rtcGetLocalAddress(p.pc, local, sizeof local), RTC_ERR_NOT_AVAIL);
    EXPECT_FALSE(rtcIsOpen(tr));

    ASSERT_FALSE(p.connect(rtctest::simpleOffer(), udp).empty());
    ASSERT_TRUE(p.rec.waitCount("open", 1));
    ASSERT_TRUE(p.rec.waitFor([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const auto& e) { return e.what == "state" && e.value == RTC_CONNECTED; });
    }));
    // Events are flattened to names, state changes with their value appended, so the whole
    // sequence can be compared at once: local description, one local candidate, two state changes,
    // then the track opening.
    auto ev = p.rec.events();
    std::vector<std::string> order;
    for (const auto& e : ev)
        order.push_back(e.what == "state" ? "state" + std::to_string(e.value) : e.what);
    EXPECT_EQ(order, (std::vector<std::string>{"description", "candidate", "state1", "state2", "open"}));
    EXPECT_EQ(ev[1].extra, "0");  // the bundle mid
    EXPECT_EQ(ev[4].id, tr);
    for (const auto& e : ev)
        EXPECT_NE(e.thread, std::this_thread::get_id());  // the library's threads
    EXPECT_TRUE(rtcIsOpen(tr));

    // The return value is the longer string's length plus its terminating zero, so one buffer size
    // fits both; a 4-byte local buffer is too small, and null buffers of size 0 just report the
    // size needed.
    int n = rtcGetSelectedCandidatePair(p.pc, local, sizeof local, remote, sizeof remote);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(local), ev[1].text);
    EXPECT_EQ(std::string(remote), udp.candidate());
    EXPECT_EQ(n, int(std::max(strlen(local), strlen(remote)) + 1));
    EXPECT_EQ(rtcGetSelectedCandidatePair(p.pc, local, 4, remote, sizeof remote), RTC_ERR_TOO_SMALL);
    EXPECT_EQ(rtcGetSelectedCandidatePair(p.pc, nullptr, 0, nullptr, 0), n);

    char addr[128];
    // Addresses come as ip:port, the count including the terminating zero; the local port must
    // match the one in the library's own candidate.
    int len = rtcGetRemoteAddress(p.pc, addr, sizeof addr);
    EXPECT_EQ(std::string(addr), "127.0.0.1:" + std::to_string(udp.port()));
    EXPECT_EQ(len, int(strlen(addr) + 1));
    ASSERT_GT(rtcGetLocalAddress(p.pc, addr, sizeof addr), 0);
    EXPECT_EQ(std::string(addr), "127.0.0.1:" + std::to_string(rtctest::candidatePort(ev[1].text)));
    EXPECT_EQ(rtcGetLocalAddress(p.pc, addr, 3), RTC_ERR_TOO_SMALL);

    // One offer per connection.
    EXPECT_EQ(rtcSetRemoteDescription(p.pc, rtctest::simpleOffer().c_str(), "offer"), RTC_ERR_FAILURE);
    PlainPeer::TrackParams late;
    late.mid = "9";
    EXPECT_EQ(p.addTrack(late), RTC_ERR_FAILURE);
    EXPECT_EQ(rtcAddRemoteCandidate(p.pc, "candidate:garbage", "0"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcAddRemoteCandidate(p.pc, "candidate:1 1 UDP 1 192.0.2.1 9 typ host", "0"), RTC_ERR_INVALID);
}

TEST(FlatInterface, CandidateInsideTheOfferConnects)
{
    UdpPeer udp;
    PlainPeer p;
    PlainPeer::TrackParams tp;
    int tr = p.addTrack(tp);
    // The remote candidate travels as an a= attribute line appended to the offer, so no
    // rtcAddRemoteCandidate call is needed for the track to open.
    std::string offer = rtctest::simpleOffer() + "a=" + udp.candidate() + "\r\n";
    ASSERT_EQ(rtcSetRemoteDescription(p.pc, offer.c_str(), "offer"), 0);
    ASSERT_TRUE(p.rec.waitCount("open", 1));
    EXPECT_TRUE(rtcIsOpen(tr));
}

TEST(FlatInterface, FramesLeaveAsRtpWithTheirTimestampAndSenderReports)
{
    VideoPeer v(50000000, true);
    // The RTP timestamp is set before the frame, and every packet of that frame must carry it.
    ASSERT_EQ(rtcSetTrackRtpTimestamp(v.tr, 777000), 0);
    // Three units of 10, 4 and 2500 bytes: the checks below expect five packets in all, none over
    // 1050 payload bytes, so the large unit is split across several.
    ASSERT_EQ(sendFrame(v.tr, annexB({{0x67, 10}, {0x68, 4}, {0x65, 2500}})), 0);
    std::vector<bytes> rtp;
    bool sr = false;
    // Sender reports may arrive between media packets; they are checked and skipped rather than
    // counted.
    while (rtp.size() < 5) {
        auto d = v.udp.receive();
        ASSERT_TRUE(d);
        if (rtctest::isRtcpPacket(*d)) {
            // SR + SDES from the reporter, straight out (not paced).
            std::vector<rtc::rtcp::Packet> p;
            ASSERT_TRUE(rtc::rtcp::split(d->data(), d->size(), &p));
            EXPECT_EQ(p[0].type, rtc::rtcp::SR);
            // Bytes 4 to 7 of the first report are its sender SSRC, which must be the video
            // track's.
            EXPECT_EQ(rtc::load32(d->data() + 4), kVideoSsrc);
            EXPECT_EQ(p[1].type, rtc::rtcp::SDES);
            sr = true;
            continue;
        }
        rtp.push_back(*d);
    }
    EXPECT_TRUE(sr);
    // Sequence numbers must run from 1000 without gaps, and only the frame's last packet has the
    // marker set.
    for (size_t i = 0; i < rtp.size(); ++i) {
        rtc::rtp::Header h;
        ASSERT_TRUE(rtc::rtp::parse(rtp[i].data(), rtp[i].size(), &h));
        EXPECT_EQ(h.timestamp, 777000u);
        EXPECT_EQ(h.sequence, 1000 + i);
        EXPECT_EQ(h.marker, i == 4);
        EXPECT_EQ(h.payloadType, 96);
        EXPECT_LE(rtp[i].size(), 12u + 1050u);
    }

    // Audio: one packet per Opus frame, 48 kHz timestamps, no marker.
    ASSERT_EQ(rtcSetTrackRtpTimestamp(v.at, 4800), 0);
    // A 120-byte Opus frame fits one packet, so the payload size must equal the frame size.
    bytes opus(120, 0x42);
    ASSERT_EQ(sendFrame(v.at, opus), 0);
    // Skips any RTCP or video packets still arriving until the audio stream's first packet.
    auto a = v.udp.receive_until([](const bytes& d) { return isRtpOf(d, kAudioSsrc); });
    ASSERT_TRUE(a);
    rtc::rtp::Header h;
    ASSERT_TRUE(rtc::rtp::parse(a->data(), a->size(), &h));
    EXPECT_EQ(h.timestamp, 4800u);
    EXPECT_FALSE(h.marker);
    EXPECT_EQ(h.payloadType, 111);
    EXPECT_EQ(h.payloadSize, 120u);
}

TEST(FlatInterface, FeedbackReachesTheTrackItNames)
{
    VideoPeer v(50000000, true);
    // Each feedback packet is routed by the media SSRC it names: the audio SSRC reaches at, the
    // video SSRC reaches tr, and the REMB bitrate arrives as the event value.
    v.udp.send(testsupport::pli_packet(kAudioSsrc));
    ASSERT_TRUE(v.peer.rec.waitCount("pli", 1));
    v.udp.send(testsupport::remb_packet(1500000, kVideoSsrc));
    ASSERT_TRUE(v.peer.rec.waitCount("remb", 1));
    v.udp.send(testsupport::pli_packet(kVideoSsrc));
    ASSERT_TRUE(v.peer.rec.waitCount("pli", 2));
    auto plis = v.peer.rec.of("pli");
    EXPECT_EQ(plis[0].id, v.at);
    EXPECT_EQ(plis[1].id, v.tr);
    auto rembs = v.peer.rec.of("remb");
    EXPECT_EQ(rembs[0].id, v.tr);
    EXPECT_EQ(rembs[0].value, 1500000);
    // Feedback about a stream we do not send is nobody's.
    v.udp.send(testsupport::pli_packet(0x01010101));
    // The video PLI sent after the unknown one marks when that one has been handled: once the
    // third event arrives, the count must still be three and the last event must belong to tr.
    v.udp.send(testsupport::pli_packet(kVideoSsrc));
    ASSERT_TRUE(v.peer.rec.waitCount("pli", 3));
    EXPECT_EQ(v.peer.rec.of("pli").size(), 3u);
    EXPECT_EQ(v.peer.rec.of("pli")[2].id, v.tr);
}

TEST(FlatInterface, NackResendsUntilThePacingQueueIsCleared)
{
    // Default pacing passes this one-packet frame straight out; its sequence number is what the
    // NACKs below ask for.
    VideoPeer v;
    ASSERT_EQ(sendFrame(v.tr, annexB({{0x65, 100}})), 0);
    auto first = v.udp.receive_until([](const bytes& d) { return isRtpOf(d, kVideoSsrc); });
    ASSERT_TRUE(first);
    const uint16_t seq = seqOf(*first);

    // A NACK for that number must bring back a byte-identical copy from the responder's history.
    v.udp.send(nack(kVideoSsrc, seq));
    auto again = v.udp.receive_until([](const bytes& d) { return isRtpOf(d, kVideoSsrc); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // A slow pacer holds the next frame back.
    ASSERT_EQ(rtcSetPacingBitrate(v.tr, 8000), 0);  // 25 bytes of window
    // Four 1000-byte units, one packet each; the test expects three of them held, each counted as
    // a 12-byte RTP header plus the 1000 unit bytes.
    ASSERT_EQ(sendFrame(v.tr, annexB({{0x41, 1000}, {0x41, 1000}, {0x41, 1000}, {0x41, 1000}})), 0);
    uint32_t packets = 0, bytesHeld = 0;
    ASSERT_TRUE(testsupport::eventually([&] {
        return rtcGetPacingQueueStats(v.tr, &packets, &bytesHeld) == 0 && packets == 3;
    }));
    EXPECT_EQ(bytesHeld, 3u * (12 + 1000));
    // Clearing returns how many packets it dropped and leaves the queue and its byte count at
    // zero.
    EXPECT_EQ(rtcClearPacingQueue(v.tr), 3);
    EXPECT_EQ(rtcGetPacingQueueStats(v.tr, &packets, &bytesHeld), 0);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(bytesHeld, 0u);

    // The history went with it: the NACK finds nothing. The PLI sent after
    // it is handled on the same thread, so once its callback ran any
    // resend would already be waiting.
    v.udp.send(nack(kVideoSsrc, seq));
    v.udp.send(testsupport::pli_packet(kVideoSsrc));
    ASSERT_TRUE(v.peer.rec.waitCount("pli", 1));
    // Reads until a receive times out; none of what arrives may be a resend of the nacked packet.
    while (auto d = v.udp.receive(50))
        EXPECT_FALSE(isRtpOf(*d, kVideoSsrc) && seqOf(*d) == seq);
}

TEST(FlatInterface, PacingFunctionsOnTracksWithAndWithoutPacer)
{
    PlainPeer p;
    PlainPeer::TrackParams tp;
    int tr = p.addTrack(tp);
    // Logging starts after the track exists, so only messages from the pacing calls below are
    // seen.
    LogScope log;
    // Preset to 7 so a refused call can be shown to leave its outputs untouched.
    uint32_t packets = 7, bytesHeld = 7;

    // Both bitrate and interval must be non-zero; a zero in either is refused, as is an unknown
    // track id.
    EXPECT_EQ(rtcChainPacingHandler(tr, 1750000, 0), RTC_ERR_INVALID);
    EXPECT_TRUE(log.has("Pacing bitrate and interval must be positive"));
    EXPECT_EQ(rtcChainPacingHandler(tr, 0, 5), RTC_ERR_INVALID);
    EXPECT_EQ(rtcChainPacingHandler(99999, 1750000, 5), RTC_ERR_INVALID);
    EXPECT_TRUE(log.has("Track ID does not exist"));
    // Nothing was chained or recorded.
    EXPECT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytesHeld), RTC_ERR_INVALID);
    EXPECT_TRUE(log.has("Pacing handler does not exist"));
    EXPECT_EQ(packets, 7u);
    EXPECT_EQ(rtcSetPacingBitrate(tr, 1000000), RTC_ERR_INVALID);
    EXPECT_EQ(rtcClearPacingQueue(tr), RTC_ERR_INVALID);

    EXPECT_EQ(rtcChainPacingHandler(tr, 1750000, 5), 0);
    // A pacer exists now, yet a zero bitrate is still refused; stats may be asked with null
    // outputs, and clearing an empty queue returns 0.
    EXPECT_EQ(rtcSetPacingBitrate(tr, 0), RTC_ERR_INVALID);
    EXPECT_TRUE(log.has("Pacing bitrate must be positive"));
    EXPECT_EQ(rtcSetPacingBitrate(tr, 2000000), 0);
    EXPECT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytesHeld), 0);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(bytesHeld, 0u);
    EXPECT_EQ(rtcGetPacingQueueStats(tr, nullptr, nullptr), 0);
    EXPECT_EQ(rtcClearPacingQueue(tr), 0);
    // A second pacer replaces the first in the registry.
    EXPECT_EQ(rtcChainPacingHandler(tr, 1000000, 10), 0);
    EXPECT_EQ(rtcClearPacingQueue(tr), 0);

    // Deleting the track also drops its pacer from the registry, so every pacing call fails again.
    EXPECT_EQ(rtcDeleteTrack(tr), 0);
    EXPECT_EQ(rtcSetPacingBitrate(tr, 1000000), RTC_ERR_INVALID);
    EXPECT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytesHeld), RTC_ERR_INVALID);
    EXPECT_EQ(rtcClearPacingQueue(tr), RTC_ERR_INVALID);
}

TEST(FlatInterface, CloseRunsTheClosedCallbackOnTheCallersThread)
{
    VideoPeer v(50000000, true);
    // rtcClose runs the closed callback before it returns, on the calling thread; afterwards
    // sending fails, and a repeat close succeeds without a second callback.
    ASSERT_EQ(rtcClose(v.tr), 0);
    auto closed = v.peer.rec.of("closed");
    ASSERT_EQ(closed.size(), 1u);  // before rtcClose returned
    EXPECT_EQ(closed[0].id, v.tr);
    EXPECT_EQ(closed[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(rtcIsOpen(v.tr));
    EXPECT_EQ(sendFrame(v.tr, annexB({{0x41, 10}})), RTC_ERR_FAILURE);
    EXPECT_EQ(rtcClose(v.tr), 0);  // once only
    EXPECT_EQ(v.peer.rec.of("closed").size(), 1u);

    // Closing the connection closes the other track and the connection,
    // also on this thread.
    ASSERT_EQ(rtcClosePeerConnection(v.peer.pc), 0);
    // The last two events must be the audio track's close and then the CLOSED state, both on this
    // thread; a second close of the connection adds no event.
    auto ev = v.peer.rec.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2].what, "closed");
    EXPECT_EQ(ev[ev.size() - 2].id, v.at);
    EXPECT_EQ(ev.back().what, "state");
    EXPECT_EQ(ev.back().value, RTC_CLOSED);
    EXPECT_EQ(ev.back().thread, std::this_thread::get_id());
    EXPECT_FALSE(rtcIsOpen(v.at));
    EXPECT_EQ(rtcClosePeerConnection(v.peer.pc), 0);
    EXPECT_EQ(v.peer.rec.events().size(), ev.size());
}

TEST(FlatInterface, VanishedPeerClosesEveryTrack)
{
    // Held in a unique_ptr so the remote end can be destroyed while the connection is up.
    auto udp = std::make_unique<UdpPeer>();
    PlainPeer p;
    PlainPeer::TrackParams tp;
    int tr = p.addTrack(tp);
    PlainPeer::TrackParams a;
    a.codec = RTC_CODEC_OPUS;
    a.payloadType = 111;
    a.mid = "1";
    a.ssrc = kAudioSsrc;
    int at = p.addTrack(a);
    ASSERT_FALSE(p.connect(rtctest::simpleOffer(true), *udp).empty());
    ASSERT_TRUE(p.rec.waitCount("open", 2));
    const std::vector<char> payload(100, 'x');
    ASSERT_EQ(rtcSendMessage(tr, payload.data(), int(payload.size())), 0);

    udp.reset();  // its port now answers port unreachable
    // Both tracks close on Disconnected; Failed follows from the
    // transport's thread, so the wait is for both.
    auto closedBoth = [](const auto& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.what == "closed"; }) == 2 &&
               std::any_of(ev.begin(), ev.end(),
                           [](const auto& e) { return e.what == "state" && e.value == RTC_FAILED; });
    };
    // Sending on each poll keeps traffic going towards the closed port, so the failure is noticed;
    // eventually is given the longer limit of 10000 here.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            rtcSendMessage(tr, payload.data(), int(payload.size()));
            return closedBoth(p.rec.events());
        },
        10000));
    std::vector<int> states;
    for (const auto& e : p.rec.events())
        if (e.what == "state")
            states.push_back(e.value);
    // State changes must come in exactly this order with none repeated; afterwards neither track
    // is open and sends on both fail.
    EXPECT_EQ(states, (std::vector<int>{RTC_CONNECTING, RTC_CONNECTED, RTC_DISCONNECTED, RTC_FAILED}));
    EXPECT_FALSE(rtcIsOpen(tr));
    EXPECT_FALSE(rtcIsOpen(at));
    EXPECT_LT(rtcSendMessage(tr, payload.data(), int(payload.size())), 0);
    EXPECT_LT(rtcSendMessage(at, payload.data(), int(payload.size())), 0);
}

// A PLI callback that blocks until the test lets it go.
std::atomic<int> g_blockedCalls{0};
// Set only after the gate opens, so the test can see the callback finish after the deletion
// returned.
std::atomic<bool> g_returned{false};
// Must be assigned before any PLI arrives, since the callback waits on it.
std::shared_future<void> g_released;

// Globals carry its state because the PLI callback is a plain function without captures; it counts
// its entry, blocks until the test fulfils the promise behind g_released, then records that it
// returned.
void blockingPli(int, void*)
{
    g_blockedCalls++;
    g_released.wait();
    g_returned = true;
}

TEST(FlatInterface, DeleteDoesNotWaitForACallbackOnAnotherThread)
{
    std::promise<void> release;
    g_released = release.get_future().share();
    UdpPeer udp;
    PlainPeer p;
    PlainPeer::TrackParams tp;
    tp.ssrc = kVideoSsrc;
    int tr = p.addTrack(tp);
    auto init = PlainPeer::packetizer(kVideoSsrc, 96, 90000, "car-video");
    ASSERT_EQ(rtcSetH264Packetizer(tr, &init), 0);
    ASSERT_EQ(rtcChainPliHandler(tr, blockingPli), 0);
    ASSERT_FALSE(p.connect(rtctest::simpleOffer(), udp).empty());
    ASSERT_TRUE(p.rec.waitCount("open", 1));

    udp.send(testsupport::pli_packet(kVideoSsrc));
    // Waits until the callback is inside its block, so the delete below overlaps it.
    ASSERT_TRUE(testsupport::eventually([] { return g_blockedCalls.load() == 1; }));

    // Deleted from a separate thread so a hang shows as a timeout rather than a stuck test; it
    // must return within 10 s while the callback is still blocked.
    auto deleted = std::async(std::launch::async, [&] { return rtcDeletePeerConnection(p.pc); });
    ASSERT_EQ(deleted.wait_for(10s), std::future_status::ready);  // the callback still runs
    EXPECT_EQ(deleted.get(), 0);
    EXPECT_EQ(rtcIsOpen(tr), false);
    p.pc = -1;
    // Only now is the callback let go; it must then finish on its own thread even though its
    // connection is gone.
    release.set_value();
    EXPECT_TRUE(testsupport::eventually([] { return g_returned.load(); }));
}

TEST(FlatInterface, UserPointerIsReadWhenTheCallbackRuns)
{
    VideoPeer v;
    rtctest::Recorder& other = rtctest::newRecorder();
    // Swapping the pointer after setup sends the next PLI to the other recorder, showing it is
    // read per call rather than when the handler was chained; it is restored so later events reach
    // the peer's recorder.
    rtcSetUserPointer(v.tr, &other);
    v.udp.send(testsupport::pli_packet(kVideoSsrc));
    ASSERT_TRUE(other.waitCount("pli", 1));
    EXPECT_TRUE(v.peer.rec.of("pli").empty());
    rtcSetUserPointer(v.tr, &v.peer.rec);
}

TEST(FlatInterface, CleanupDeletesEverythingAndCountsWhatWasLeft)
{
    PlainPeer p;
    PlainPeer::TrackParams tp;
    int tr = p.addTrack(tp);
    auto init = PlainPeer::packetizer(1, 96, 90000, "x");
    ASSERT_EQ(rtcSetH264Packetizer(tr, &init), 0);
    ASSERT_EQ(rtcChainRtcpNackResponder(tr, 16), 0);
    ASSERT_EQ(rtcChainPacingHandler(tr, 1000000, 5), 0);
    // Started after setup so the leak message from rtcCleanup is the one looked for.
    LogScope log;
    rtcCleanup();
    // One connection, one track, one pacer, one NACK responder.
    EXPECT_TRUE(log.has("4 objects were not properly destroyed before cleanup")) << log.last();
    // After cleanup every id it freed is unknown, and the recorder holds no events since deletion
    // here runs no callbacks.
    EXPECT_EQ(rtcSetPacingBitrate(tr, 1000000), RTC_ERR_INVALID);
    EXPECT_EQ(rtcClearPacingQueue(tr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeleteTrack(tr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeletePeerConnection(p.pc), RTC_ERR_INVALID);
    p.pc = -1;
    EXPECT_TRUE(p.rec.events().empty());  // deleted, not closed: no callbacks

    // The library works again afterwards.
    PlainPeer q;
    EXPECT_GT(q.pc, 0);
    EXPECT_GT(q.addTrack(tp), 0);
}

// Names of the library's threads alive now. A joined thread may still be
// listed for a moment while the kernel finishes it; it is already exiting.
std::string libraryThreadNames()
{
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    std::string names;
    std::error_code ec;
    // Each entry is one thread of this process; ec keeps a failed listing from throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name = testsupport::read_file(task.path().string() + "/comm");
        std::string stat = testsupport::read_file(task.path().string() + "/stat");
        // The stat fields start after the last ')' and the space following it, because the thread
        // name inside the parentheses may itself hold spaces or ')'. Then come the state, five
        // numbers skipped, and the flags word.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        long skip;
        unsigned long flags = 0;
        fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
        // Only threads named with the rtc- prefix count; comm ends in a newline, which each listed
        // name keeps.
        if (name.rfind("rtc-", 0) == 0 && !(flags & kExiting))
            names += name;
    }
    return names;
}

int libraryThreads()
{
    std::string names = libraryThreadNames();
    // Each name ends in a newline, so counting newlines counts threads.
    return int(std::count(names.begin(), names.end(), '\n'));
}

// An ICE connection gathering on loopback, its session thread and the
// workers running; left for clean-up to find.
int iceConnectionLeftOpen()
{
    // The ICE transport rather than plain RTP, with gathering kept to loopback and a pacer chained
    // on its track.
    rtcConfiguration config{};
    config.mediaTransport = RTC_MEDIA_TRANSPORT_ICE;
    config.certificateType = RTC_CERTIFICATE_ECDSA;
    const char* local[] = {"127.0.0.1"};
    config.localAddresses = local;
    config.localAddressesCount = 1;
    int pc = rtcCreatePeerConnection(&config);
    rtcTrackInit init{};
    init.direction = RTC_DIRECTION_SENDONLY;
    init.codec = RTC_CODEC_H264;
    init.payloadType = 96;
    init.mid = "0";
    int tr = rtcAddTrackEx(pc, &init);
    EXPECT_GT(tr, 0);
    EXPECT_EQ(rtcChainPacingHandler(tr, 1000000, 5), 0);
    rtcSetLocalDescriptionCallback(pc, [](int, const char*, const char*, void*) {});
    EXPECT_EQ(rtcSetRemoteDescription(pc, rtctest::simpleOffer().c_str(), "offer"), 0);
    // Callers never delete this id; only rtcCleanup or process exit ends the connection and its
    // threads.
    return pc;
}

// GLib's own worker thread ("gmain", there for good) starts when a session
// first needs it and carries that thread's name until it names itself: a
// first round starts it, and waits for it to be named.
void startGlibWorker()
{
    iceConnectionLeftOpen();
    // Waiting for no rtc- threads after cleanup also waits for the GLib worker to rename itself,
    // so later counts see the library's threads alone.
    rtcCleanup();
    EXPECT_TRUE(testsupport::eventually([] { return libraryThreads() == 0; }));
}

TEST(FlatInterface, CleanupJoinsEveryThreadOfTheLibrary)
{
    // Run first so the long-lived GLib worker is already named and never counted below.
    startGlibWorker();
    ASSERT_GT(iceConnectionLeftOpen(), 0);
    ASSERT_TRUE(testsupport::eventually([] { return libraryThreads() >= 2; }));  // session and a worker
    // libraryThreadNames leaves out exiting threads, so an empty result right after rtcCleanup
    // returns means every library thread had already been joined.
    rtcCleanup();
    EXPECT_EQ(libraryThreadNames(), "");  // joined, not leaving
}

// A program that ends with a connection still open: by the time the exit
// handlers registered before the library's own run, no thread of it is left.
TEST(FlatInterfaceDeathTest, ExitEndsTheLibraryThreadsFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process registers the handlers in order
    // In the child, the atexit handler is registered before anything touches the library, so it
    // comes before the library's own handler and runs after it, since exit calls handlers in
    // reverse order of registration. It exits 0 only if no library thread is left, 3 otherwise,
    // and _exit stops any later handler from running.
    EXPECT_EXIT(
        {
            std::atexit([] { _exit(libraryThreads() == 0 ? 0 : 3); });
            startGlibWorker();
            iceConnectionLeftOpen();
            testsupport::eventually([] { return libraryThreads() >= 2; });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
