// The native sender on the real library over plain RTP on loopback:
// - added latency of non-key access units from the queue hand-off (the
//   unit leaving the encoder) to their last RTP packet on the socket, at the
//   bitrates of the ramp, with the pacer at 1.25 times the bitrate;
// - time from an offer to the answer handed to signaling;
// - time from the path opening to the first key frame on the wire;
// - resident memory while the whole sender (test camera through x264enc,
//   test tone through Opus) streams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "video/native/rtc_client.h"
#include "video/native/rtc_media.h"
#include "video/native/rtc_sender.h"
#include "video/native/sender_hooks.h"
#include "video/webrtcpush.h"

namespace {

using clock_type = std::chrono::steady_clock;

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now().time_since_epoch()).count();
}

struct Udp {
    int fd = -1, port = 0;
    Udp()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Udp() { ::close(fd); }
    std::string candidate() const
    {
        return "candidate:1 1 UDP 2122260223 127.0.0.1 " + std::to_string(port) + " typ host";
    }
};

std::mutex s_sig_mu;
std::vector<std::string> s_sig;
std::atomic<int64_t> s_answer_us{0};

void record_send(webrtcpush_app*, const char* text)
{
    if (std::strstr(text, "\"answer\""))
        s_answer_us.store(now_us());
    std::lock_guard<std::mutex> lk(s_sig_mu);
    s_sig.emplace_back(text);
}
void no_burst(int) {}

std::string offer(const std::string& ufrag, bool audio)
{
    std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:" + ufrag +
                    "\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:"
                    "55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
                    "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    if (audio)
        s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
             "a=rtpmap:111 opus/48000/2\r\n";
    return s;
}

// Our candidate's port from the signaling messages, waiting up to 5 s.
int our_port()
{
    static const std::regex re("127\\.0\\.0\\.1 ([0-9]+) typ host");
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> lk(s_sig_mu);
            for (auto& m : s_sig) {
                std::smatch sm;
                if (m.find("\"candidate\":{") != std::string::npos && std::regex_search(m, sm, re))
                    return std::stoi(sm[1]);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// An Annex-B access unit of `size` bytes: one slice NAL of type 1 or 5.
std::vector<uint8_t> access_unit(size_t size, bool key)
{
    std::vector<uint8_t> au(size, 0x5A);
    au[0] = au[1] = au[2] = 0;
    au[3] = 1;
    au[4] = key ? 0x65 : 0x41;
    return au;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// A sender record with a live peer on loopback and its send thread.
struct Rig {
    webrtcpush_app app;
    rtc_client* c = nullptr;
    Udp phone;
    std::thread send;
    int64_t open_us = 0;

    bool up()
    {
        {
            std::lock_guard<std::mutex> lk(s_sig_mu);
            s_sig.clear();
        }
        g_rtc_signal_ops.send_text = record_send;
        g_rtc_signal_ops.burst = no_burst;
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_PLAIN_RTP, "127.0.0.1");
        app.member_id = "bench";
        c = rtc_client_create_for_test(&app);
        send = std::thread(send_thread_main, c);
        if (rtc_client_handle_offer(&app, offer("b1", false).c_str()) != 0)
            return false;
        const int port = our_port();
        if (!port)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connect(phone.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        open_us = now_us();
        rtcAddRemoteCandidate(c->pc, phone.candidate().c_str(), "0");
        for (int i = 0; i < 1000 && !rtc_client_media_open(&app); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return rtc_client_media_open(&app) == 1;
    }
    ~Rig()
    {
        if (c) {
            rtc_client_signal_stop(c);
            if (send.joinable())
                send.join();
            rtc_client_stop(&app);
        }
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
        rtc_sender_reset_signal_ops();
    }
    // Reads until an RTP packet with the marker bit (an access unit's last),
    // or `timeout_ms`. The arrival time, or 0.
    int64_t wait_marker(int timeout_ms, bool* key_seen = nullptr)
    {
        const int64_t end = now_us() + int64_t(timeout_ms) * 1000;
        uint8_t buf[2048];
        for (;;) {
            const int64_t left = (end - now_us()) / 1000;
            if (left <= 0)
                return 0;
            pollfd p{phone.fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                return 0;
            ssize_t n = recv(phone.fd, buf, sizeof buf, 0);
            if (n < 14 || (buf[1] >= 192 && buf[1] <= 223))
                continue;
            if (key_seen) {
                // FU-A start of type 5, or a single NAL of type 5
                const uint8_t nal = buf[12] & 0x1F;
                if (nal == 5 || (nal == 28 && (buf[13] & 0x1F) == 5))
                    *key_seen = true;
            }
            if (buf[1] & 0x80)
                return now_us();
        }
    }
};

void BM_AddedLatencyNonKeyFrames(benchmark::State& state)
{
    const uint32_t bps = uint32_t(state.range(0));
    Rig rig;
    if (!rig.up()) {
        state.SkipWithError("peer did not open");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(rig.c->state_lock);
        rig.c->rate.bitrate = rig.c->rate.ceiling = bps;
        rig.c->need_idr = 0;
    }
    {
        std::lock_guard<std::mutex> lib(rig.c->lib_lock);
        rtcSetPacingBitrate(rig.c->video_track, bps * 5 / 4);
    }
    // The average unit at this bitrate and 24 fps.
    const auto au = access_unit(bps / 8 / 24, false);
    std::vector<double> ms;
    auto next = clock_type::now();
    for (auto _ : state) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(41667);
        const int64_t t0 = now_us();
        rtc_accept_pulled_frame(rig.c, au.data(), au.size(), 0, UINT64_MAX);
        const int64_t t1 = rig.wait_marker(1000);
        if (!t1) {
            state.SkipWithError("unit lost");
            break;
        }
        ms.push_back(double(t1 - t0) / 1000.0);
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["frame_interval_ms"] = 1000.0 / 24;
    state.counters["unit_bytes"] = double(au.size());
}
BENCHMARK(BM_AddedLatencyNonKeyFrames)
    ->Arg(500000)->Arg(1400000)->Arg(1568000)->Arg(1756160)->Arg(1966899)->Arg(2202926)->Arg(2452926)
    ->Arg(2702926)->Arg(2952926)->Arg(3200000)
    ->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OfferToAnswerAndOpenToFirstIdr(benchmark::State& state)
{
    std::vector<double> answer_ms, idr_ms;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lk(s_sig_mu);
            s_sig.clear();
        }
        g_rtc_signal_ops.send_text = record_send;
        g_rtc_signal_ops.burst = no_burst;
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_PLAIN_RTP, "127.0.0.1");
        Rig rig;
        s_answer_us = 0;
        rig.c = rtc_client_create_for_test(&rig.app);
        rig.app.member_id = "bench";
        rig.send = std::thread(send_thread_main, rig.c);
        const int64_t t0 = now_us();
        if (rtc_client_handle_offer(&rig.app, offer("o1", false).c_str()) != 0) {
            state.SkipWithError("offer refused");
            break;
        }
        for (int i = 0; i < 2000 && !s_answer_us.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        answer_ms.push_back(double(s_answer_us.load() - t0) / 1000.0);
        const int port = our_port();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connect(rig.phone.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A camera at 24 fps that answers a key-frame request with its next unit.
        std::atomic<bool> run{true};
        std::thread camera([&] {
            const auto key = access_unit(40000, true), delta = access_unit(7000, false);
            auto next = clock_type::now();
            while (run) {
                std::this_thread::sleep_until(next);
                next += std::chrono::microseconds(41667);
                int need, open;
                {
                    std::lock_guard<std::mutex> lk(rig.c->state_lock);
                    need = rig.c->need_idr;
                    open = rig.c->video_open;
                }
                if (open)
                    rtc_accept_pulled_frame(rig.c, need ? key.data() : delta.data(), need ? key.size() : delta.size(),
                                            need, UINT64_MAX);
            }
        });
        const int64_t t1 = now_us();
        rtcAddRemoteCandidate(rig.c->pc, rig.phone.candidate().c_str(), "0");
        bool key_seen = false;
        int64_t t2 = 0;
        while (!key_seen && now_us() - t1 < 3000000)
            t2 = rig.wait_marker(3000, &key_seen);
        run = false;
        camera.join();
        idr_ms.push_back(key_seen ? double(t2 - t1) / 1000.0 : -1);
    }
    state.counters["offer_to_answer_median_ms"] = percentile(answer_ms, 0.5);
    state.counters["offer_to_answer_p99_ms"] = percentile(answer_ms, 0.99);
    state.counters["open_to_first_idr_median_ms"] = percentile(idr_ms, 0.5);
    state.counters["open_to_first_idr_p99_ms"] = percentile(idr_ms, 0.99);
}
BENCHMARK(BM_OfferToAnswerAndOpenToFirstIdr)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

long rss_kb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void BM_ResidentMemoryWhileStreaming(benchmark::State& state)
{
    webrtcpush_app app;
    app.member_id = "bench";
    app.camera = "test";
    app.mic_enabled = 1;
    app.mic_device = "test";
    g_rtc_signal_ops.send_text = record_send;
    g_rtc_signal_ops.burst = no_burst;
    {
        std::lock_guard<std::mutex> lk(s_sig_mu);
        s_sig.clear();
    }
    rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_PLAIN_RTP, "127.0.0.1");
    if (rtc_client_start(&app) != 0) {
        state.SkipWithError("sender did not start");
        return;
    }
    Udp phone;
    rtc_client_handle_offer(&app, offer("m1", true).c_str());
    const int port = our_port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connect(phone.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    rtcAddRemoteCandidate(app.rtc->pc, phone.candidate().c_str(), "0");
    long peak = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // Five seconds of streaming, reading everything that arrives.
        const int64_t end = now_us() + 5000000;
        uint8_t buf[2048];
        while (now_us() < end) {
            pollfd p{phone.fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                ssize_t n = recv(phone.fd, buf, sizeof buf, 0);
                if (n > 0)
                    bytes += size_t(n);
            }
            peak = std::max(peak, rss_kb());
        }
    }
    rtc_client_stop(&app);
    rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
    rtc_sender_reset_signal_ops();
    state.counters["peak_rss_MB"] = double(peak) / 1024.0;
    state.counters["received_kbit_s"] = double(bytes) * 8 / 5000.0 / double(state.iterations());
}
BENCHMARK(BM_ResidentMemoryWhileStreaming)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
