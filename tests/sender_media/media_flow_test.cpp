// The whole sender on its real sources (test pattern through x264enc, test
// tone through Opus) and the real library over plain RTP on loopback: the
// phone's side is a UDP socket that reads our RTP and sends REMB and PLI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "../video/fake_camera.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "video/sources/mpp_h264_source.h"
#include "rtc/rtp.h"
#include "../sender/sender_fixture.h"
#include "support/support.h"
#include "support/udp_peer.h"
#include "phone_offer.h"
#include "support/rtp_tools.h"

using namespace sendertest;
using testsupport::eventually;
using testsupport::LogCapture;

namespace {

using bytes = std::vector<uint8_t>;

using testsupport::UdpPeer;

bool is_rtp(const bytes& d, int pt)
{
    return d.size() >= 12 && (d[0] >> 6) == 2 && (d[1] & 0x7F) == pt && !(d[1] >= 192 && d[1] <= 223);
}
uint32_t ssrc_of(const bytes& d) { return uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11]; }

std::atomic<uint32_t> s_encoder{0};

// Sizes of the key frames the sender handed to the library.
std::mutex s_key_mu;
std::vector<size_t> s_key_sizes;
rtc_lib_ops_t s_real;

class Flow : public ::testing::Test {
protected:
    // The camera: "test" (the source's own pattern) by default.
    virtual std::string camera() { return "test"; }
    void SetUp() override
    {
        sig_rec() = &sig_;
        record_signaling();
        {
            std::lock_guard<std::mutex> lk(s_key_mu);
            s_key_sizes.clear();
        }
        s_real = g_rtc_lib_ops;
        g_rtc_lib_ops.send = [](int id, const char* data, int size) {
            if (size > 4 && h264_key(reinterpret_cast<const uint8_t*>(data), size_t(size))) {
                std::lock_guard<std::mutex> lk(s_key_mu);
                s_key_sizes.push_back(size_t(size));
            }
            return s_real.send(id, data, size);
        };
        rtc_sender_set_encoder_observer_for_test([](uint32_t bps) { s_encoder = bps; });
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_PLAIN_RTP, "127.0.0.1");
        app_.member_id = "m-1";
        app_.camera = camera();
        app_.mic_enabled = 1;
        app_.mic_device = "test";
        ASSERT_EQ(rtc_client_start(&app_), 0);
    }
    void TearDown() override
    {
        rtc_client_stop(&app_);
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
        rtc_sender_set_encoder_observer_for_test(nullptr);
        rtc_sender_reset_lib_ops();
        rtc_sender_reset_signal_ops();
        sig_rec() = nullptr;
    }
    static bool h264_key(const uint8_t* d, size_t n)
    {
        for (size_t i = 0; i + 3 < n; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
                int t = d[i + 3] & 0x1F;
                if (t == 5)
                    return true;
                if (t == 1)
                    return false;
            }
        return false;
    }
    // Our candidate's port from the first candidate message after `from`.
    int our_port(size_t from)
    {
        int port = 0;
        eventually(
            [&] {
                auto m = sig_.messages();
                static const std::regex re("127\\.0\\.0\\.1 ([0-9]+) typ host");
                for (size_t i = from; i < m.size(); ++i) {
                    std::smatch s;
                    if (m[i].find("\"candidate\":{") != std::string::npos && std::regex_search(m[i], s, re)) {
                        port = std::stoi(s[1]);
                        return true;
                    }
                }
                return false;
            },
            10000);
        return port;
    }
    // Connects the phone's socket to the current peer.
    void connect(UdpPeer& phone, const std::string& ufrag)
    {
        const size_t from = sig_.messages().size();
        ASSERT_EQ(rtc_client_handle_offer(&app_, phone_offer(ufrag).c_str()), 0);
        int port = our_port(from);
        ASSERT_GT(port, 0);
        phone.set_target(port);
        JsonObject* o = json_object_new();
        json_object_set_string_member(o, "candidate", phone.candidate().c_str());
        json_object_set_string_member(o, "sdpMid", "0");
        rtc_client_handle_remote_ice(&app_, o);
        json_object_unref(o);
        ASSERT_TRUE(eventually([&] { return rtc_client_media_open(&app_) == 1; }, 10000));
    }
    // Waits for RTP of both payloads; returns the video SSRC.
    uint32_t receive_media(UdpPeer& phone)
    {
        bool v = false, a = false;
        uint32_t ssrc = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(v && a) && std::chrono::steady_clock::now() < end) {
            auto d = phone.receive(500);
            if (!d)
                continue;
            if (is_rtp(*d, 96)) {
                v = true;
                ssrc = ssrc_of(*d);
            }
            a = a || is_rtp(*d, 111);
        }
        EXPECT_TRUE(v) << "video RTP";
        EXPECT_TRUE(a) << "audio RTP";
        return ssrc;
    }

    SignalRecorder sig_;
    webrtcpush_app app_;
};

TEST_F(Flow, VideoAndAudioFlowRembLowersTheEncoderAndANewUfragRestarts)
{
    LogCapture log;
    UdpPeer phone;
    connect(phone, "u1");
    const uint32_t ssrc = receive_media(phone);
    ASSERT_NE(ssrc, 0u);
    // logged once the send returned, which the phone may beat
    EXPECT_TRUE(eventually([&] { return log.has_text("libdatachannel: first frame sent ("); }, 10000));

    // A sharp drop: 1 Mbps scaled to 800 kbps.
    phone.send(testsupport::remb_packet(1000000, ssrc));
    ASSERT_TRUE(eventually([&] { return s_encoder.load() == 800000; }, 10000));
    // the line follows the encoder's new rate
    EXPECT_TRUE(eventually(
        [&] { return log.has_text("libdatachannel: REMB raw=1000 filtered=1000 kbps, encoder=800 pacing=1000 kbps"); },
        10000));

    // A picture-loss report more than 200 ms after the last key-frame
    // request. A slow machine's queue overflow asks for one too, so the
    // phone repeats its report as a phone does.
    ASSERT_TRUE(eventually(
        [&] {
            phone.send(testsupport::pli_packet(ssrc));
            return eventually([&] { return log.has_text("libdatachannel: PLI received"); }, 300);
        },
        10000));

    // The phone reloads: new ufrag, new peer, a fresh stream.
    UdpPeer phone2;
    connect(phone2, "u2");
    EXPECT_EQ(s_encoder.load(), 1400000u) << "every offer restarts the rate";
    EXPECT_NE(receive_media(phone2), 0u);
}

TEST_F(Flow, AVanishedPhoneClosesTheTracks)
{
    LogCapture log;
    auto phone = std::make_unique<UdpPeer>();
    connect(*phone, "u1");
    ASSERT_NE(receive_media(*phone), 0u);
    phone.reset();  // gone without a word: its port answers unreachable
    ASSERT_TRUE(eventually([&] { return rtc_client_media_open(&app_) == 0; }, 10000));
    EXPECT_TRUE(eventually([&] { return log.has_text("libdatachannel: track closed (video=0 audio=0)"); }, 10000));
    // the tracks close as the path goes (disconnected); failed is reported after
    EXPECT_TRUE(eventually([&] { return log.has_text("libdatachannel: peer state=failed"); }, 10000));
    // The next offer brings the stream back.
    UdpPeer phone2;
    connect(phone2, "u2");
    EXPECT_NE(receive_media(phone2), 0u);
}

// A 1280x720 camera through the raw chain and x264enc, its picture a live
// test pattern.
std::string s_pattern;
GstElement* pattern_camera(const char*)
{
    std::string desc = "videotestsrc is-live=true pattern=" + s_pattern +
                       " ! video/x-raw,format=NV12,width=1280,height=720,framerate=24/1";
    return gst_parse_bin_from_description(desc.c_str(), TRUE, nullptr);
}

class Idr : public Flow, public ::testing::WithParamInterface<const char*> {
protected:
    std::string camera() override
    {
        s_pattern = GetParam();
        root_.file("dev/video0", "");
        cam_.formats = {{V4L2_PIX_FMT_NV12, {fake_camera::discrete(1280, 720, {fake_camera::fps(24)})}}};
        fileroot_set(root_.path());
        v4l2_set_device_io_for_test(&cam_);
        mpp_h264_source_set_capture_factory_for_test(pattern_camera);
        return "auto";
    }
    void TearDown() override
    {
        Flow::TearDown();
        mpp_h264_source_set_capture_factory_for_test(nullptr);
        v4l2_set_device_io_for_test(nullptr);
        fileroot_set("");
    }
    testsupport::TempDir root_;
    fake_camera::camera cam_;
};

// IDRs of x264enc at 1.4 Mbit/s against the 300 ms flush: the pacer drains
// at 1.75 Mbit/s, so an IDR alone backs it up past 300 ms only above
// 65,625 bytes. ("snow", pure noise, is left out: x264 cannot hold it near
// 1.4 Mbit/s, the stream really falls behind and the flush rightly fires.)
TEST_P(Idr, OrdinaryIdrsDoNotTriggerTheBacklogFlush)
{
    LogCapture log;
    UdpPeer phone;
    connect(phone, "u1");
    uint32_t ssrc = receive_media(phone);
    ASSERT_NE(ssrc, 0u);
    // Four more key frames, each well past the PLI debounce; the phone
    // keeps reading so nothing backs up on its side of the socket.
    for (int i = 0; i < 4; ++i) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < end)
            phone.receive(50);
        phone.send(testsupport::pli_packet(ssrc));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(s_key_mu);
        return s_key_sizes.size() >= 4;
    }, 10000));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end)
        phone.receive(50);
    size_t biggest = 0;
    std::string all;
    {
        std::lock_guard<std::mutex> lk(s_key_mu);
        for (size_t s : s_key_sizes) {
            biggest = std::max(biggest, s);
            all += std::to_string(s) + " ";
        }
    }
    std::printf("pattern %s: IDR sizes at 1.4 Mbit/s: %s(largest %zu bytes = %zu ms of pacer at 1.75 Mbit/s)\n",
                GetParam(), all.c_str(), biggest, (biggest * 8000 + 1749999) / 1750000);
    EXPECT_FALSE(log.has_text("libdatachannel: pacing backlog"));
}

INSTANTIATE_TEST_SUITE_P(Patterns, Idr, ::testing::Values("smpte", "ball"));

}  // namespace
