// Fixtures of the sender suites: a hand-driven clock, recording stand-ins
// for the library's media calls and for the signaling send.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "video/native/rtc_client.h"
#include "video/native/rtc_media.h"
#include "video/native/rtc_sender.h"
#include "video/native/sender_hooks.h"
#include "video/native/sender_sdp.h"
#include "video/webrtcpush.h"

namespace sendertest {

// Monotonic microseconds that move only when the test says.
inline std::atomic<int64_t> g_now{1000000000};
inline int64_t fake_now() { return g_now.load(); }

// Every library call the media path made, as text ("pace 7 1960000").
struct LibRecorder {
    std::mutex mu;
    std::vector<std::string> calls;
    bool open = true;
    int send_result = 0;
    int clear_result = 3;
    uint32_t packets = 0, bytes = 0;
    bool stats_ok = true;
    std::vector<uint32_t> timestamps;
    std::vector<size_t> sizes;
    std::vector<int64_t> captures;  // capture instants, in call order with sends

    void add(std::string s)
    {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lk(mu);
        auto c = std::move(calls);
        calls.clear();
        return c;
    }
};

inline LibRecorder*& lib_rec()
{
    static LibRecorder* r = nullptr;
    return r;
}

// Keeps the real calls but records them (teardown order); or replaces the
// media calls entirely (rate tables).
inline void record_teardown()
{
    static rtc_lib_ops_t real;
    real = g_rtc_lib_ops;
    g_rtc_lib_ops.close = [](int id) { lib_rec()->add("close " + std::to_string(id)); return real.close(id); };
    g_rtc_lib_ops.delete_track = [](int id) { lib_rec()->add("delete " + std::to_string(id)); return real.delete_track(id); };
    g_rtc_lib_ops.close_pc = [](int id) { lib_rec()->add("close_pc " + std::to_string(id)); return real.close_pc(id); };
    g_rtc_lib_ops.delete_pc = [](int id) { lib_rec()->add("delete_pc " + std::to_string(id)); return real.delete_pc(id); };
}

inline void fake_media_calls()
{
    g_rtc_lib_ops.is_open = [](int) { return lib_rec()->open; };
    g_rtc_lib_ops.set_rtp_timestamp = [](int, uint32_t ts) {
        std::lock_guard<std::mutex> lk(lib_rec()->mu);
        lib_rec()->timestamps.push_back(ts);
        return 0;
    };
    g_rtc_lib_ops.send = [](int, const char*, int size) {
        std::lock_guard<std::mutex> lk(lib_rec()->mu);
        lib_rec()->sizes.push_back(size_t(size));
        return lib_rec()->send_result;
    };
    g_rtc_lib_ops.set_capture_time = [](int, int64_t us) {
        std::lock_guard<std::mutex> lk(lib_rec()->mu);
        lib_rec()->captures.push_back(us);
        lib_rec()->calls.push_back("capture " + std::to_string(us));
        return 0;
    };
    g_rtc_lib_ops.set_pacing_bitrate = [](int tr, uint32_t bps) {
        lib_rec()->add("pace " + std::to_string(tr) + " " + std::to_string(bps));
        return 0;
    };
    g_rtc_lib_ops.get_pacing_stats = [](int, uint32_t* p, uint32_t* b) {
        if (!lib_rec()->stats_ok)
            return -1;
        *p = lib_rec()->packets;
        *b = lib_rec()->bytes;
        return 0;
    };
    g_rtc_lib_ops.clear_pacing_queue = [](int tr) {
        lib_rec()->add("clear " + std::to_string(tr));
        return lib_rec()->clear_result;
    };
}

// Every message the sender handed to the signaling client, and flushes.
struct SignalRecorder {
    std::mutex mu;
    std::vector<std::string> sent;
    int bursts = 0;
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lk(mu);
        return sent;
    }
};

inline SignalRecorder*& sig_rec()
{
    static SignalRecorder* r = nullptr;
    return r;
}

inline void record_signaling()
{
    g_rtc_signal_ops.send_text = [](webrtcpush_app*, const char* text) {
        std::lock_guard<std::mutex> lk(sig_rec()->mu);
        sig_rec()->sent.push_back(text);
    };
    g_rtc_signal_ops.burst = [](int) {
        std::lock_guard<std::mutex> lk(sig_rec()->mu);
        ++sig_rec()->bursts;
    };
}

}  // namespace sendertest
