// Our session against GStreamer's webrtcbin on loopback when the call goes
// wrong: a forged fingerprint, a peer that vanishes. Decoding and feedback
// are checked in receiver_feedback_test.cpp.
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

class WebrtcbinPeer : public WebrtcbinCase<> {};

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
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, kConnectMs)) << call.describe() << "\n" << peer->log();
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
