// The push loop as the video supervisor runs it (webrtcpush_run_blocking on
// its own thread) with the real sender, a local signaling server, the test
// camera and the test tone. The test is the phone: it joins through the
// server, offers, reads the answer and our candidates, and receives RTP on
// a loopback socket (the sender speaks plain RTP here).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "support/netns.h"
#include "support/phone_relay.h"
#include "support/support.h"
#include "support/udp_peer.h"
#include "support/webrtc_peers.h"
#include "support/ws_server.h"
#include "phone_offer.h"
#include "support/rtp_tools.h"
#include "video/native/sender_hooks.h"
#include "video/stream_mode/runtime_deps.h"
#include "video/webrtcpush.h"
#include "video/ws_signaling.h"

using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WsServer;

namespace {

using bytes = std::vector<uint8_t>;

const char* device_number() { return "AB0202000001"; }

class Phone : public testsupport::UdpPeer {
public:
    // Until RTP of both payloads came (20 s at most); the video SSRC.
    uint32_t receive_media()
    {
        bool v = false, a = false;
        uint32_t ssrc = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(v && a) && std::chrono::steady_clock::now() < end) {
            auto d = receive(500);
            if (!d || d->size() < 12 || ((*d)[1] >= 192 && (*d)[1] <= 223))
                continue;
            const int pt = (*d)[1] & 0x7F;
            if (pt == 96) {
                v = true;
                ssrc = uint32_t((*d)[8]) << 24 | uint32_t((*d)[9]) << 16 | uint32_t((*d)[10]) << 8 | (*d)[11];
            }
            a = a || pt == 111;
        }
        EXPECT_TRUE(v) << "video RTP";
        EXPECT_TRUE(a) << "audio RTP";
        return ssrc;
    }
};

std::string json_string(const std::string& s)
{
    JsonNode* n = json_node_new(JSON_NODE_VALUE);
    json_node_set_string(n, s.c_str());
    char* t = json_to_string(n, FALSE);
    std::string out = t;
    g_free(t);
    json_node_unref(n);
    return out;
}

class PushE2E : public ::testing::Test {
protected:
    // Plain RTP on loopback unless a case speaks real WebRTC.
    virtual void choose_transport() { rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_PLAIN_RTP, "127.0.0.1"); }
    void SetUp() override
    {
        if (HasFatalFailure() || IsSkipped())
            return;
        saved_ = settings();
        runtime_deps_reset_for_test();
        runtime_deps_set_push_ok(true);
        webrtcpush_set_device_number_source(device_number);
        settings_mutable().root = root_.path();
        settings_mutable().signaling_origin_host = "web.test";
        settings_mutable().camera_device = "test";
        settings_mutable().microphone_device = "test";
        fileroot_set(root_.path());
        choose_transport();
        if (IsSkipped())
            return;
        server_ = std::make_unique<WsServer>(WsServer::Tls::none);
        settings_mutable().signaling_url = server_->base_url();
        ws_signaling_set_periods_for_test(60000, 50);
        runner_ = std::thread([this] { rc_ = webrtcpush_run_blocking(); });
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }, 30000));
        server_->send_text(R"({"type":"id","message":"dev-1"})");
        ASSERT_TRUE(eventually([&] { return log_.has_text("webrtcpush: signaling memberId=dev-1"); }));
    }
    void TearDown() override
    {
        if (runner_.joinable()) {
            webrtcpush_request_stop();
            runner_.join();
        }
        peer_.reset();
        server_.reset();
        ns_.reset();
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
        settings_mutable() = saved_;
        fileroot_set("");
        webrtcpush_set_device_number_source(nullptr);
        ws_signaling_set_periods_for_test(0, 0);
        runtime_deps_reset_for_test();
    }
    // Offers, waits for the answer and our candidate, sends the phone's.
    void connect(Phone& phone, const std::string& ufrag)
    {
        const size_t from = server_->received_except_pings().size();
        server_->send_text(R"({"type":"offer","sdp":)" + json_string(phone_offer(ufrag)) + "}");
        static const std::regex port_re("127\\.0\\.0\\.1 ([0-9]+) typ host");
        int port = 0;
        bool answer = false;
        ASSERT_TRUE(eventually(
            [&] {
                auto msgs = server_->received_except_pings();
                for (size_t i = from; i < msgs.size(); ++i) {
                    if (msgs[i].find(R"("type":"answer")") != std::string::npos &&
                        msgs[i].find(R"("memberId":"dev-1")") != std::string::npos)
                        answer = true;
                    std::smatch m;
                    if (answer && msgs[i].find(R"("candidate":{)") != std::string::npos &&
                        std::regex_search(msgs[i], m, port_re))
                        port = std::stoi(m[1]);
                }
                return answer && port > 0;
            },
            20000));
        phone.set_target(port);
        server_->send_text(R"({"candidate":{"candidate":")" + phone.candidate() + R"(","sdpMid":"0","sdpMLineIndex":0}})");
    }

    settings_t saved_;
    TempDir root_;
    LogCapture log_;
    std::unique_ptr<WsServer> server_;
    std::thread runner_;
    int rc_ = -99;
    std::unique_ptr<testsupport::NetNamespace> ns_;
    std::unique_ptr<testsupport::PeerProcess> peer_;
};

// A real receiver (headless Chromium or webrtcbin) as the phone, relayed
// through the signaling server: its offer and candidates go to the device
// as the phone app sends them, our answer and candidates come back.
class PhonePeer : public PushE2E, public ::testing::WithParamInterface<const char*> {
protected:
    bool chromium() const { return std::string(GetParam()) == "chromium"; }
    void choose_transport() override
    {
        const std::string why = chromium() ? testsupport::chromium_missing() : testsupport::webrtcbin_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (chromium()) {
            // Chromium gathers nothing on loopback alone.
            ns_ = std::make_unique<testsupport::NetNamespace>();
            if (!ns_->ok())
                GTEST_SKIP() << ns_->error();
            settings_mutable().ice_local_addresses = {testsupport::NetNamespace::kAddress0};
        } else {
            settings_mutable().ice_local_addresses = {"127.0.0.1"};
        }
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
    }
    void start_peer()
    {
        testsupport::PeerOptions o;
        o.data = false;
        peer_ = chromium() ? testsupport::start_chromium_peer(o, dir_) : testsupport::start_webrtcbin_peer(o, dir_);
        ASSERT_TRUE(peer_ && peer_->started());
    }
    bool relay_until_decoded(int timeout_ms, std::string* last)
    {
        testsupport::PhoneRelay relay(*server_, *peer_);
        return relay.until_decoded(timeout_ms, last);
    }
    testsupport::TempDir dir_;
};

std::atomic<uint32_t> s_encoder_bps{0};

TEST_P(PhonePeer, DecodesLiveVideoAndAudioAndAReloadGetsAFreshStream)
{
    rtc_sender_set_encoder_observer_for_test([](uint32_t bps) {
        if (bps != 1400000)
            s_encoder_bps = bps;
    });
    start_peer();
    std::string last;
    ASSERT_TRUE(relay_until_decoded(60000, &last)) << last << "\n" << peer_->log();
    EXPECT_TRUE(log_.has_text("libdatachannel: peer state=connected"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "libdatachannel: H264 track open, requesting IDR"));

    if (chromium()) {
        // Only REMB moves the encoder off its starting 1.4 Mbit/s here.
        EXPECT_TRUE(eventually([&] { return s_encoder_bps.load() != 0; }, 20000));
    }

    // The page reloads: a new receiver with new ICE credentials.
    peer_.reset();
    start_peer();
    ASSERT_TRUE(relay_until_decoded(60000, &last)) << last << "\n" << peer_->log();
    EXPECT_GE(log_.count("libdatachannel: SDP answer sent"), 2);
    rtc_sender_set_encoder_observer_for_test(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Receivers, PhonePeer, ::testing::Values("chromium", "webrtcbin"));

TEST_F(PushE2E, PhoneGetsVideoAndAudioItsRembSetsTheEncoderAndAReloadGetsAFreshStream)
{
    Phone phone;
    connect(phone, "ufrag-1");
    const uint32_t ssrc = phone.receive_media();
    ASSERT_NE(ssrc, 0u);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "libdatachannel: H264 track open, requesting IDR"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "libdatachannel: Opus track open"));

    phone.send(testsupport::remb_packet(1000000, ssrc));
    ASSERT_TRUE(eventually([&] { return log_.has_text("libdatachannel: REMB raw=1000 filtered=1000 kbps, encoder=800"); },
                           10000));

    // The page reloads: a new ufrag, a new peer, a fresh stream.
    Phone reloaded;
    connect(reloaded, "ufrag-2");
    EXPECT_NE(reloaded.receive_media(), 0u);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "libdatachannel: applying offer mid=0 pt=96 ufrag=ufrag-2"));
}

// The answer never reached the phone: it sends the same offer again and
// gets the answer and our candidate again, from the same peer, and the
// stream flows.
TEST_F(PushE2E, AnOfferSentAgainAfterALostAnswerIsAnsweredAgain)
{
    Phone phone;
    connect(phone, "ufrag-1");
    connect(phone, "ufrag-1");
    EXPECT_NE(phone.receive_media(), 0u);
    EXPECT_EQ(log_.count("libdatachannel: applying offer mid=0 pt=96 ufrag=ufrag-1"), 1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO,
                         "libdatachannel: phone offer repeats the live peer (ufrag=ufrag-1), answering again"));
}

}  // namespace
