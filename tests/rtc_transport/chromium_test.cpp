// Headless Chromium as the receiver. It gathers nothing on loopback alone,
// so each case runs in a network namespace of its own with a veth pair;
// nothing leaves it. Its feedback over host and relay routes is checked in
// receiver_feedback_test.cpp.
#include <gtest/gtest.h>

#include "peer_call.h"
#include "rtc/transport/ice_session.h"
#include "support/media_clips.h"
#include "support/netns.h"
#include "support/support.h"
#include "support/webrtc_peers.h"

using namespace rtc::transport;
using namespace transport_test;
using testsupport::NetNamespace;
using testsupport::PeerMessage;

namespace {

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
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, 40000)) << call.describe() << "\n" << peer->log();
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

}  // namespace
