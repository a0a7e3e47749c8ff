// Headless Chromium as the receiver. It gathers nothing on loopback alone,
// so each case runs in a network namespace of its own with a veth pair;
// nothing leaves it.
#include <gtest/gtest.h>

#include "peer_call.h"
#include "rtc/transport/ice_session.h"
#include "support/coturn.h"
#include "support/media_clips.h"
#include "support/netns.h"
#include "support/support.h"
#include "support/webrtc_peers.h"

using namespace rtc::transport;
using namespace transport_test;
using testsupport::NetNamespace;
using testsupport::PeerMessage;

namespace {

bool open_channel(const PeerMessage& m)
{
    return m.str("state") == "open";
}

bool stats_until(testsupport::PeerProcess& peer, const std::function<bool(const PeerMessage&)>& pred,
                 int timeout_ms, PeerMessage* last)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        peer.send("stats");
        PeerMessage m;
        if (peer.wait_next("stats", &m, 10000)) {
            *last = m;
            if (pred(m))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

class Chromium : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = testsupport::chromium_missing(); !why.empty())
            GTEST_SKIP() << why;
        if (!testsupport::media_clips().error.empty())
            GTEST_SKIP() << testsupport::media_clips().error;
        ns_ = std::make_unique<NetNamespace>();
        if (!ns_->ok())
            GTEST_SKIP() << ns_->error();
    }
    void TearDown() override
    {
        EXPECT_TRUE(wait_for_sessions_ended(10000));
        ns_.reset();
    }

    Config config() const
    {
        Config c;
        c.local_addresses = {NetNamespace::kAddress0};
        return c;
    }

    std::unique_ptr<NetNamespace> ns_;
};

TEST_F(Chromium, DecodesOurStreamWithNackPliAndRemb)
{
    testsupport::TempDir dir;
    auto peer = testsupport::start_chromium_peer({}, dir);
    PeerCall call(peer.get(), config(), AnswerOptions{});
    std::string why;
    ASSERT_TRUE(call.negotiate(60000, &why)) << why << peer->log();
    ASSERT_GE(call.answer().video_pt, 0);
    ASSERT_GE(call.answer().audio_pt, 0);
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, 30000)) << peer->log();
    EXPECT_TRUE(peer->wait_for("datachannel", nullptr, 10000, open_channel)) << peer->log();

    // Starting inside a group of pictures makes Chromium ask for a key
    // frame at once; lost packets make it NACK.
    MediaPump pump(call.session(), &call.recorder(), call.answer(), testsupport::media_clips());
    pump.drop_every(60);
    pump.start(7);
    PeerMessage st;
    EXPECT_TRUE(stats_until(
        *peer,
        [](const PeerMessage& m) {
            return m.num("inbound.video.framesDecoded") >= 90 && m.num("inbound.video.keyFramesDecoded") >= 1 &&
                   m.num("inbound.video.nackCount") >= 1 && m.num("inbound.video.pliCount") >= 1 &&
                   m.num("inbound.audio.packetsReceived") >= 100;
        },
        30000, &st))
        << st.json << "\n" << peer->log();
    EXPECT_GT(pump.feedback().plis + pump.feedback().firs, 0);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            auto d = pump.dropped();
            for (uint16_t s : pump.feedback().nacked)
                if (d.count(s))
                    return true;
            return false;
        },
        10000));
    EXPECT_GT(pump.resent(), 0);
    // REMB comes with the answer's goog-remb, some seconds into the call.
    EXPECT_TRUE(testsupport::eventually([&] { return !pump.feedback().remb_bitrates.empty(); }, 20000))
        << "RTCP so far: " << call.recorder().rtcp().size();
    if (!pump.feedback().remb_bitrates.empty()) {
        EXPECT_GT(pump.feedback().remb_bitrates.back(), 30000u);
    }
    EXPECT_EQ(0, pump.send_failures());
    pump.stop();

    // Our close reaches the browser.
    call.end();
    EXPECT_TRUE(peer->wait_for(
        "state", nullptr, 15000, [](const PeerMessage& m) {
            return m.str("what") == "connection" && (m.str("state") == "closed" || m.str("state") == "failed" ||
                                                     m.str("state") == "disconnected");
        }))
        << peer->log();
}

TEST_F(Chromium, DecodesWithUsAsDtlsServerOverGcm)
{
    testsupport::TempDir dir;
    testsupport::PeerOptions o;
    o.data = false;
    auto peer = testsupport::start_chromium_peer(o, dir);
    // As the DTLS server our preference decides the SRTP profile.
    AnswerOptions opt;
    opt.our_role = DtlsRole::Server;
    testsupport::LogCapture log;
    PeerCall call(peer.get(), config(), opt);
    std::string why;
    ASSERT_TRUE(call.negotiate(60000, &why)) << why;
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, 30000)) << peer->log();
    EXPECT_TRUE(log.has_text("dtls: handshake done as server, cipher ECDHE-ECDSA-AES128-GCM-SHA256, SRTP "
                             "AEAD_AES_128_GCM"));
    MediaPump pump(call.session(), &call.recorder(), call.answer(), testsupport::media_clips());
    pump.start();
    PeerMessage st;
    EXPECT_TRUE(stats_until(
        *peer,
        [](const PeerMessage& m) {
            return m.num("inbound.video.framesDecoded") >= 30 && m.num("inbound.audio.packetsReceived") >= 50;
        },
        20000, &st))
        << st.json;
    EXPECT_EQ(0, pump.send_failures());
    pump.stop();
}

class ChromiumRelay : public Chromium, public ::testing::WithParamInterface<bool> {};

TEST_P(ChromiumRelay, RelayOnlyBrowserDecodes)
{
    const bool tcp = GetParam();
    // The relay shares our address: libnice pins host sockets to their
    // interface (IP_UNICAST_IF), and with both veth ends in one namespace
    // an address on the far end is never reached from v0 (ARP from one of
    // our own addresses is ignored).
    testsupport::Coturn::Options co;
    co.listen_ip = NetNamespace::kAddress0;
    co.relay_ip = NetNamespace::kAddress0;
    testsupport::Coturn turn(co);
    ASSERT_TRUE(turn.ready()) << turn.log();

    testsupport::TempDir dir;
    testsupport::PeerOptions po;
    po.relay_only = true;
    po.data = false;
    po.turn = turn.url(tcp);
    auto peer = testsupport::start_chromium_peer(po, dir);
    PeerCall call(peer.get(), config(), AnswerOptions{});
    std::string why;
    ASSERT_TRUE(call.negotiate(60000, &why)) << why << peer->log();
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, 30000)) << peer->log() << turn.log();
    std::string local, remote;
    ASSERT_TRUE(call.session()->selected_candidates(&local, &remote));
    EXPECT_NE(std::string::npos, remote.find(" typ relay")) << remote;

    MediaPump pump(call.session(), &call.recorder(), call.answer(), testsupport::media_clips());
    pump.start();
    PeerMessage st;
    EXPECT_TRUE(stats_until(
        *peer, [](const PeerMessage& m) { return m.num("inbound.video.framesDecoded") >= 30; }, 30000, &st))
        << st.json << "\n" << peer->log();
    EXPECT_NE(std::string::npos, st.str("pair.local").find("relay")) << st.json;
    EXPECT_EQ(tcp, turn.tcp_clients() > 0);
    pump.stop();
}

INSTANTIATE_TEST_SUITE_P(Transport, ChromiumRelay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

}  // namespace
