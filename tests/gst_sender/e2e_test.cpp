// The GStreamer sender streaming to real receivers: webrtcbin on loopback
// and headless Chromium in a network namespace of the test's own. The
// test is the phone app's signaling: the receiver's offer and candidates
// go to the sender's answer-mode operations, and the sender's answer and
// candidates come back through the local signaling server.
#include "gst_fixture.h"
#include "logger/logger.h"
#include "support/netns.h"
#include "support/phone_relay.h"
#include "support/webrtc_peers.h"
#include "support/ws_server.h"
#include "video/ws_signaling.h"

using testsupport::eventually;

namespace {

// The parameter names the receiver, "webrtcbin" or "chromium", and chromium() picks between them.
class GstReceivers : public gsttest::SenderFixture, public ::testing::WithParamInterface<const char*> {
protected:
    bool chromium() const { return std::string(GetParam()) == "chromium"; }
    void SetUp() override
    {
        // Each probe returns an empty string when its receiver can run; otherwise the test is
        // skipped with that reason.
        const std::string why = chromium() ? testsupport::chromium_missing() : testsupport::webrtcbin_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (chromium()) {
            // Chromium gathers nothing on loopback alone; the sender's
            // threads must start inside the namespace too.
            ns_ = std::make_unique<testsupport::NetNamespace>();
            if (!ns_->ok())
                GTEST_SKIP() << ns_->error();
        }
        SenderFixture::SetUp();
        // Overrides the loopback address the base SetUp set, so that for Chromium the sender
        // gathers on the namespace's address.
        settings_mutable().ice_local_addresses = {chromium() ? testsupport::NetNamespace::kAddress0 : "127.0.0.1"};
        // Drops the capture hooks the base SetUp installed, so the sender's messages go out
        // through the signaling socket to server_.
        gst_sender_set_signal_ops_for_test(nullptr, nullptr);
        server_ = std::make_unique<testsupport::WsServer>(testsupport::WsServer::Tls::none);
        settings_mutable().signaling_url = server_->base_url();
        settings_mutable().signaling_origin_host = "web.test";
        run([&] {
            app_.dev = "AB0202000001";
            app_state_lock(&app_);
            app_.member_id.clear();
            app_state_unlock(&app_);
            ws_signaling_start(&app_);
        });
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }, 30000));
        server_->send_text(R"({"type":"id","message":"dev-1"})");
        ASSERT_TRUE(eventually([&] { return app_member_id_copy(&app_).has_value(); }));
        // Set only once signaling has started, so TearDown stops it only then.
        started_ = true;
    }
    void TearDown() override
    {
        // The receiver goes first, before signaling and the pipeline are stopped under it.
        peer_.reset();
        if (started_)
            run([&] { ws_signaling_stop(&app_); });
        // Both skips happen before SenderFixture::SetUp, so its loop and thread exist only when
        // the test was not skipped.
        if (!IsSkipped())
            SenderFixture::TearDown();
        server_.reset();
        ns_.reset();
    }
    void start_peer()
    {
        testsupport::PeerOptions o;
        o.data = false;
        // The webrtcbin receiver is held to loopback, the same address the sender gathers on.
        if (!chromium())
            o.local_ips = {"127.0.0.1"};
        peer_ = chromium() ? testsupport::start_chromium_peer(o, dir_) : testsupport::start_webrtcbin_peer(o, dir_);
        ASSERT_TRUE(peer_ && peer_->started());
    }
    // The receiver's messages, routed as a signaling layer for this sender would.
    void to_sender(const testsupport::PeerMessage& m)
    {
        if (m.type == "offer") {
            const std::string sdp = m.str("sdp");
            // The SDP is given to the sender's offer notification first and then applied, in one
            // pass on the main loop.
            run([&] {
                gst_webrtc_pipeline_on_rx_offer_sdp(&app_, sdp.c_str());
                gst_webrtc_pipeline_apply_remote_offer(&app_, sdp.c_str());
            });
        } else if (m.type == "candidate") {
            // The candidate is rebuilt as a JsonObject; sdpMLineIndex defaults to 0 when absent.
            // The object is released after run returns, since run waits for the handler.
            JsonObject* c = json_object_new();
            json_object_set_string_member(c, "candidate", m.str("candidate").c_str());
            json_object_set_int_member(c, "sdpMLineIndex", static_cast<gint64>(m.num("sdpMLineIndex", 0)));
            run([&] { gst_webrtc_handle_remote_ice(&app_, c); });
            json_object_unref(c);
        }
    }

    std::unique_ptr<testsupport::NetNamespace> ns_;
    std::unique_ptr<testsupport::WsServer> server_;
    std::unique_ptr<testsupport::PeerProcess> peer_;
    testsupport::TempDir dir_;
    bool started_ = false;
};

TEST_P(GstReceivers, DecodeVideoAndAudio)
{
    // A peer count of 2 is what builds the pipeline, checked on the next line.
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 2); });
    ASSERT_TRUE(gst_sender_snapshot_for_test().pipeline);
    start_peer();
    // The relay carries the sender's messages from the server to the receiver, and the receiver's
    // messages to to_sender.
    testsupport::PhoneRelay relay(*server_, *peer_, [this](const testsupport::PeerMessage& m) { to_sender(m); });
    std::string last;
    const bool ok = relay.until_decoded(60000, &last);
    // On failure, every non-ping message the device sent is printed to help read the failure.
    if (!ok)
        for (const auto& m : server_->received_except_pings())
            std::fprintf(stderr, "device sent: %s\n", m.c_str());
    ASSERT_TRUE(ok) << last << "\n" << peer_->log();
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "RTP H.264 started"));
    EXPECT_TRUE(log_.has_text("webrtcpush: requested H.264 IDR (1)"));
    const auto s = gst_sender_snapshot_for_test();
    EXPECT_TRUE(s.ice_media_ok);
    EXPECT_TRUE(s.bitrate_timer);
    // A non-zero applied_bps shows the rate control gave the encoder a rate during the session.
    EXPECT_EQ(s.applied_bps != 0, true);
    EXPECT_TRUE(media_session_healthy(&app_));
}

INSTANTIATE_TEST_SUITE_P(Receivers, GstReceivers, ::testing::Values("webrtcbin", "chromium"));

}  // namespace

namespace {

// Offer mode through the signaling client: the member id starts the
// sender's offer while the phone is in the room.
class GstOfferModeSignaling : public gsttest::SenderFixture {};

TEST_F(GstOfferModeSignaling, MemberIdStartsTheOfferAndItGoesOutThroughTheSocket)
{
    gst_sender_set_signal_ops_for_test(nullptr, nullptr);
    testsupport::WsServer server(testsupport::WsServer::Tls::none);
    settings_mutable().signaling_url = server.base_url();
    run([&] {
        app_.dev = "AB0202000001";
        app_state_lock(&app_);
        app_.member_id.clear();
        app_state_unlock(&app_);
        // offer_mode with the phone in the room makes the member id alone start the sender's
        // offer.
        app_.offer_mode = 1;
        app_.phone_in_room = 1;
        ws_signaling_start(&app_);
    });
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }, 30000));
    server.send_text(R"({"type":"id","message":"dev-9"})");
    std::string offer;
    ASSERT_TRUE(eventually(
        [&] {
            // Every poll rescans all messages and keeps the last offer found.
            for (const auto& m : server.received_except_pings())
                if (m.find(R"("type":"offer")") != std::string::npos)
                    offer = m;
            return !offer.empty();
        },
        30000));
    // The offer carries the member id the server just gave.
    EXPECT_EQ(gsttest::json_path(offer, "memberId"), "dev-9");
    EXPECT_TRUE(gst_sender_snapshot_for_test().offer_retry);
    // A phone answer that does not parse changes nothing.
    server.send_text(R"({"type":"answer","sdp":"garbage"})");
    server.send_text(R"({"description":{"type":"answer","sdp":"garbage"}})");
    // An empty run gives the main loop a pass before remote_applied is read.
    run([] {});
    EXPECT_EQ(gst_sender_snapshot_for_test().remote_applied, 0);
    // Signaling was started in this test, so it is stopped here before the fixture's TearDown.
    run([&] { ws_signaling_stop(&app_); });
}

}  // namespace
