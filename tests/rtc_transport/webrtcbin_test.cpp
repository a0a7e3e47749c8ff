// Our session against GStreamer's webrtcbin as the receiver, on loopback:
// it offers recvonly H.264, Opus and a data channel; we answer, send x264
// access units and Opus frames, and it decodes them.
#include <gtest/gtest.h>

#include <algorithm>

#include "logger/logger.h"
#include "peer_call.h"
#include "rtc/transport/ice_session.h"
#include "support/media_clips.h"
#include "support/support.h"
#include "support/webrtc_peers.h"

using namespace rtc::transport;
using namespace transport_test;
using testsupport::PeerMessage;

namespace {

constexpr int kConnectMs = 30000;

bool open_channel(const PeerMessage& m)
{
    return m.str("state") == "open";
}

// Asks for statistics until pred holds.
bool stats_until(testsupport::PeerProcess& peer, const std::function<bool(const PeerMessage&)>& pred,
                 int timeout_ms, PeerMessage* last)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        peer.send("stats");
        PeerMessage m;
        if (peer.wait_next("stats", &m, 5000)) {
            *last = m;
            if (pred(m))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

class WebrtcbinReceiver : public ::testing::TestWithParam<DtlsRole> {
protected:
    void SetUp() override
    {
        if (std::string why = testsupport::webrtcbin_missing(); !why.empty())
            GTEST_SKIP() << why;
        if (!testsupport::media_clips().error.empty())
            GTEST_SKIP() << testsupport::media_clips().error;
    }
    void TearDown() override { EXPECT_TRUE(wait_for_sessions_ended(10000)); }
};

TEST_P(WebrtcbinReceiver, DecodesOurStreamAndItsFeedbackReachesUs)
{
    testsupport::TempDir dir;
    auto peer = testsupport::start_webrtcbin_peer({}, dir);
    AnswerOptions opt;
    opt.our_role = GetParam();
    PeerCall call(peer.get(), loopback_config(), opt);
    std::string why;
    ASSERT_TRUE(call.negotiate(20000, &why)) << why << peer->log();
    ASSERT_EQ(102, call.answer().video_pt);
    ASSERT_EQ(111, call.answer().audio_pt);
    ASSERT_TRUE(call.answer().remote.sctp);

    // Connected only once SCTP is up too; the peer's channel opens on our
    // DCEP acknowledgement.
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, kConnectMs)) << peer->log();
    EXPECT_TRUE(peer->wait_for("datachannel", nullptr, 10000, open_channel)) << peer->log();

    MediaPump pump(call.session(), &call.recorder(), call.answer(), testsupport::media_clips());
    pump.start();
    PeerMessage st;
    ASSERT_TRUE(stats_until(
        *peer, [](const PeerMessage& m) { return m.num("video_frames") >= 30 && m.num("audio_frames") >= 25; },
        20000, &st))
        << st.json << "\n" << peer->log();
    EXPECT_GE(st.num("video_keyframes"), 1);
    EXPECT_EQ(0, pump.send_failures());

    // A forced key unit on the receiver becomes a PLI, unprotected in our
    // RTCP callback; we answer with a key frame.
    int keys = pump.keyframes_sent();
    peer->send("keyframe");
    ASSERT_TRUE(testsupport::eventually([&] { return pump.feedback().plis > 0; }, 10000)) << peer->log();
    EXPECT_TRUE(testsupport::eventually([&] { return pump.keyframes_sent() > keys; }, 5000));

    // Lost packets come back as NACKs naming them; our answers repair the
    // stream and decoding goes on.
    pump.drop_every(40);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            auto d = pump.dropped();
            for (uint16_t s : pump.feedback().nacked)
                if (d.count(s))
                    return true;
            return false;
        },
        10000))
        << "NACK messages " << pump.feedback().nack_packets << ", asked for " << pump.feedback().nacked.size()
        << ", dropped " << pump.dropped().size() << ", RTCP " << call.recorder().rtcp().size() << "\n"
        << peer->log();
    EXPECT_TRUE(testsupport::eventually([&] { return pump.resent() > 0; }, 5000));
    double frames = st.num("video_frames");
    ASSERT_TRUE(stats_until(
        *peer, [&](const PeerMessage& m) { return m.num("video_frames") >= frames + 30; }, 15000, &st))
        << st.json;
    EXPECT_GT(pump.feedback().receiver_reports, 0);
    EXPECT_EQ(0, pump.feedback().malformed);
    pump.stop();
}

INSTANTIATE_TEST_SUITE_P(OurDtlsRole, WebrtcbinReceiver, ::testing::Values(DtlsRole::Client, DtlsRole::Server),
                         [](const auto& info) { return info.param == DtlsRole::Client ? "Client" : "Server"; });

class WebrtcbinPeer : public WebrtcbinReceiver {};

TEST_F(WebrtcbinPeer, WrongFingerprintInTheOfferFailsTheConnection)
{
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    auto peer = testsupport::start_webrtcbin_peer({}, dir);
    PeerCall call(peer.get(), loopback_config(), AnswerOptions{});
    // The offer is altered on its way to us, as an attacker in the
    // signalling path would.
    std::string why;
    ASSERT_TRUE(call.negotiate(20000, &why, [](Offer* o) {
        char& c = o->fingerprint[0];
        c = c == 'A' ? 'B' : 'A';
    })) << why;
    ASSERT_TRUE(call.recorder().wait_state(State::Failed, kConnectMs)) << peer->log();
    for (State s : call.recorder().states())
        EXPECT_NE(State::Connected, s);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "dtls: remote certificate does not match the fingerprint"));
    auto pkt = rtp_packet(102, 1, 1, 1, 100);
    EXPECT_EQ(-1, call.session()->send_rtp(pkt.data(), pkt.size()));
}

TEST_F(WebrtcbinPeer, VanishedPeerGivesDisconnectedThenFailed)
{
    set_disconnected_timeout_for_tests(1500);
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    testsupport::PeerOptions o;
    o.data = false;
    auto peer = testsupport::start_webrtcbin_peer(o, dir);
    PeerCall call(peer.get(), loopback_config(), AnswerOptions{});
    std::string why;
    ASSERT_TRUE(call.negotiate(20000, &why)) << why;
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, kConnectMs)) << peer->log();
    peer->kill_now();  // no close_notify, no more consent answers
    EXPECT_TRUE(call.recorder().wait_state(State::Failed, 30000));
    std::vector<State> expect = {State::Connecting, State::Connected, State::Disconnected, State::Failed};
    EXPECT_EQ(expect, call.recorder().states());
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "ice: consent to send expired; the peer stopped answering"));
    auto pkt = rtp_packet(102, 1, 1, 1, 100);
    EXPECT_EQ(-1, call.session()->send_rtp(pkt.data(), pkt.size()));
    set_disconnected_timeout_for_tests(0);
}

}  // namespace
