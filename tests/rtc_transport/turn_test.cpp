// TURN through Debian's coturn on loopback: our session and webrtcbin both
// relay-only, so the only working pair runs relay to relay. The relays sit
// on 127.0.0.2 while both peers gather on 127.0.0.1; with host candidates
// kept out of the signalling, coturn's permissions refuse any direct path.
#include <gtest/gtest.h>

#include "peer_call.h"
#include "rtc/transport/ice_session.h"
#include "support/coturn.h"
#include "support/media_clips.h"
#include "support/support.h"
#include "support/webrtc_peers.h"

using namespace rtc::transport;
using namespace transport_test;

namespace {

bool relay_line(const std::string& c)
{
    return c.find(" typ relay") != std::string::npos;
}

class TurnRelay : public WebrtcbinCase<::testing::TestWithParam<bool>> {};

TEST_P(TurnRelay, MediaFlowsRelayToRelay)
{
    const bool tcp = GetParam();
    testsupport::Coturn::Options co;
    co.relay_ip = "127.0.0.2";
    testsupport::Coturn turn(co);
    ASSERT_TRUE(turn.ready()) << turn.log();

    testsupport::TempDir dir;
    testsupport::PeerOptions po;
    po.data = false;
    po.relay_only = true;
    po.turn = turn.url(false);
    auto peer = testsupport::start_webrtcbin_peer(po, dir);

    Config config = loopback_config();
    // coturn answers STUN too; on loopback the reflexive address is the
    // host one, so this only proves the URL is taken.
    config.ice_servers = {"stun:127.0.0.1:" + std::to_string(turn.port()), turn.url(tcp)};
    testsupport::LogCapture log;
    PeerCall call(peer.get(), config, AnswerOptions{});
    call.keep_local = relay_line;
    call.keep_remote = relay_line;
    std::string why;
    ASSERT_TRUE(call.negotiate(20000, &why)) << why;
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, 30000)) << call.describe() << "\n" << peer->log() << turn.log();

    // Both ends on relayed addresses. The remote one may be named
    // peer-reflexive: its checks can come before its candidate does.
    std::string local, remote;
    ASSERT_TRUE(call.session()->selected_candidates(&local, &remote));
    EXPECT_TRUE(relay_line(local)) << local;
    std::string lp, rp;
    ASSERT_TRUE(call.session()->selected_pair(&lp, &rp));
    EXPECT_TRUE(turn.relays(lp)) << lp;
    EXPECT_TRUE(turn.relays(rp)) << rp;

    MediaPump pump(call.session(), &call.recorder(), call.answer(), testsupport::media_clips());
    pump.start();
    testsupport::PeerMessage st;
    bool decoded = stats_until(
        *peer, [](const testsupport::PeerMessage& m) { return m.num("video_frames") >= 20; }, 30000, &st);
    std::string ours;
    for (const auto& l : log.lines())
        ours += l.second + "\n";
    EXPECT_TRUE(decoded) << st.json << "\n" << ours << turn.log();
    EXPECT_EQ(0, pump.send_failures());
    pump.stop();

    // Both ends allocated; ours went over TCP when asked to.
    EXPECT_GE(turn.allocations(), 2) << turn.log();
    EXPECT_EQ(tcp, turn.tcp_clients() > 0) << turn.log();
    // The credential went to coturn, never to our log.
    for (const auto& l : log.lines())
        EXPECT_EQ(std::string::npos, l.second.find(co.password)) << l.second;
}

INSTANTIATE_TEST_SUITE_P(Transport, TurnRelay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

TEST(TurnRelayAuth, WrongPasswordGathersNoRelayCandidate)
{
    testsupport::Coturn turn;
    ASSERT_TRUE(turn.ready()) << turn.log();
    Recorder r;
    Config config = loopback_config();
    std::string url = turn.url(false);
    url.replace(url.find(turn.options().password), turn.options().password.size(), "not-the-password");
    config.ice_servers = {url};
    auto s = make_ice_session(config, &r);
    ASSERT_EQ(0, s->start());
    ASSERT_TRUE(r.wait_gathered(20000));
    for (const auto& c : r.candidates())
        EXPECT_FALSE(relay_line(c)) << c;
    s.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

}  // namespace
