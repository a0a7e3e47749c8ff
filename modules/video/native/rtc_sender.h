// The native sender's record and its inner steps, shared by rtc_client.cpp
// (peer connection, offer, candidates) and rtc_media.cpp (media threads and
// rate control), and reachable by tests and benchmarks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/rtc.h"

struct webrtcpush_app;
struct mpp_h264_source;
struct audio_source;

// One access unit waiting for the send thread.
struct encoded_frame {
    std::vector<uint8_t> data;
    int key = 0;
    uint64_t pts = UINT64_MAX;  // all bits set: none
};

struct pending_remote_ice {
    std::string candidate;
    std::optional<std::string> mid;
};

// Lock order: library lock, then frame-queue lock. The state lock is never
// held while another lock of the record is taken.
struct rtc_client {
    webrtcpush_app* app = nullptr;
    std::mutex state_lock;
    std::mutex lib_lock;
    std::condition_variable state_cond;
    std::thread pull_thread, send_thread;

    std::mutex queue_lock;
    std::condition_variable queue_cond;
    std::deque<encoded_frame> queue;  // (Q)
    int queue_capacity = 2;
    int queue_stop = 0;               // (Q)
    uint32_t dropped_frames = 0;      // (Q)

    mpp_h264_source* video_src = nullptr;

    // (S) below, up to the audio thread handle
    int stop = 0;
    int video_open = 0;
    int need_idr = 0;
    int first_frame_sent = 0;
    int answer_sent = 0;
    int pc = -1;
    int video_track = -1;
    uint32_t video_next_ts = 0;
    uint32_t video_base_ts = 0;
    uint64_t video_base_pts = 0;
    uint64_t video_last_pts = 0;
    int video_base_valid = 0;
    uint32_t bitrate = 0;
    uint32_t ceiling = 0;
    uint32_t remb_raw = 0;
    uint32_t remb_filtered = 0;
    uint32_t remb_over_count = 0;
    int64_t last_ramp_us = 0;
    int64_t last_idr_request_us = 0;
    int64_t last_stats_us = 0;
    std::string ufrag;
    std::string video_mid;
    int video_mline = 0;

    audio_source* audio_src = nullptr;
    int audio_track = -1;
    int audio_open = 0;
    std::thread audio_thread;
    uint32_t audio_next_ts = 0;
    uint32_t audio_base_ts = 0;
    uint64_t audio_base_pts = 0;
    uint64_t audio_last_pts = 0;
    int audio_base_valid = 0;
    std::deque<std::string> held_local;
    std::deque<pending_remote_ice> pending_remote;

    // 0 from each audio track open until the audio thread has flushed the
    // microphone's backlog (S).
    int audio_flushed = 0;
    // Non-key frames dropped in the current key-frame wait (pull thread only).
    unsigned idr_wait_dropped = 0;
    // Library callbacks running on the record: deleting a peer does not
    // wait for them, so the stop does before the record is freed.
    std::atomic<int> callbacks{0};
};

// Counts one library callback on the record for its duration.
struct rtc_callback_guard {
    rtc_client* c;
    explicit rtc_callback_guard(void* p) : c(static_cast<rtc_client*>(p))
    {
        if (c)
            c->callbacks.fetch_add(1);
    }
    ~rtc_callback_guard()
    {
        if (c)
            c->callbacks.fetch_sub(1);
    }
    rtc_callback_guard(const rtc_callback_guard&) = delete;
    rtc_callback_guard& operator=(const rtc_callback_guard&) = delete;
};

// Values of the sender.
namespace rtc_sender {
constexpr uint32_t kInitialBitrate = 1400000;
constexpr uint32_t kMinBitrate = 500000;
constexpr uint32_t kMaxBitrate = 3200000;
constexpr uint32_t kInitialPacingBitrate = 1750000;
constexpr uint32_t kPacingIntervalMs = 5;
constexpr unsigned kNackHistory = 512;
constexpr uint16_t kMaxFragment = 1050;
constexpr int kMtu = 1200;
constexpr size_t kMaxPendingRemote = 64;
constexpr uint32_t kVideoTsStep = 3750;
constexpr uint32_t kAudioTsStep = 960;
constexpr unsigned kIdrWaitDrops = 24;
constexpr unsigned kSendFailLimit = 30;
constexpr int64_t kRampPeriodUs = 2500000;
constexpr int64_t kBacklogCheckUs = 100000;
constexpr uint32_t kBacklogFlushMs = 300;
constexpr int64_t kFlushGapUs = 1000000;
constexpr int64_t kStatsPeriodUs = 8000000;
constexpr int64_t kPliDebounceUs = 200000;
}  // namespace rtc_sender

// The library calls of the media path and of the teardown, replaceable by
// tests (the defaults are the real functions).
struct rtc_lib_ops_t {
    bool (*is_open)(int id);
    int (*set_rtp_timestamp)(int id, uint32_t ts);
    int (*send)(int id, const char* data, int size);
    int (*set_pacing_bitrate)(int tr, uint32_t bps);
    int (*get_pacing_stats)(int tr, uint32_t* packets, uint32_t* bytes);
    int (*clear_pacing_queue)(int tr);
    int (*close)(int id);
    int (*delete_track)(int tr);
    int (*close_pc)(int pc);
    int (*delete_pc)(int pc);
};
extern rtc_lib_ops_t g_rtc_lib_ops;
void rtc_sender_reset_lib_ops();

// Where the answer and our candidates go (defaults: ws_send_text and
// ws_signaling_service_burst).
struct rtc_signal_ops_t {
    void (*send_text)(webrtcpush_app* app, const char* text);
    void (*burst)(int n);
};
extern rtc_signal_ops_t g_rtc_signal_ops;
void rtc_sender_reset_signal_ops();

// Monotonic microseconds; replaceable by tests.
int64_t rtc_sender_now_us();
void rtc_sender_set_clock_for_test(int64_t (*now_us)());
// The encoder's bitrate is set through this, so tests see it.
void rtc_sender_set_encoder_bitrate(rtc_client* c, uint32_t bps);
void rtc_sender_set_encoder_observer_for_test(void (*fn)(uint32_t bps));

// Tests: how peer connections are made (plain RTP on loopback instead of
// ICE). The bind address gathers besides the "ice_local_addresses"
// setting; with neither, every local address gathers.
void rtc_sender_set_transport_for_test(rtcMediaTransport transport, const char* bind_address);
// Tests: a record on `app` without sources or threads (rtc_client_stop
// frees it).
rtc_client* rtc_client_create_for_test(webrtcpush_app* app);
// Tells the media threads to end (stop and queue_stop set, both waits
// woken); whoever started a thread joins it.
void rtc_client_signal_stop(rtc_client* c);

// The ICE server URLs from the settings, in their order.
std::vector<std::string> rtc_sender_ice_servers();

// Offer parsing.
struct rtc_offer_info {
    std::string ufrag;
    int video_mline = -1;
    std::string video_mid;
    int video_pt = -1;
    bool has_audio = false;
    int audio_mline = -1;
    std::string audio_mid;
    int audio_pt = -1;
};
// False when the offer has no usable H.264 video, mid or ICE user fragment.
bool rtc_parse_offer(const std::string& sdp, rtc_offer_info* out);
// The answer as sent: sprop and msid-semantic patches.
std::string rtc_patch_answer(const std::string& sdp, const char* sprop);

// Steps of the media threads (rtc_media.cpp).
void rtc_drop_queued_frames(rtc_client* c);
void rtc_request_idr(rtc_client* c);  // need IDR, base invalid, request time now
void on_state_change(int pc, rtcState state, void* p);
void on_remb(int tr, unsigned int bps, void* p);
void on_pli(int tr, void* p);
void pull_thread_main(rtc_client* c);
void send_thread_main(rtc_client* c);
void audio_send_thread_main(rtc_client* c);
// Ramp step at `now`: true when the bitrate changed.
bool rtc_ramp_tick(rtc_client* c, int track, int64_t now);
// Pull side of the queue: the frame that came from the camera (after the
// key-frame wait filter). Returns false when it was dropped.
bool rtc_accept_pulled_frame(rtc_client* c, const uint8_t* data, size_t size, int key, uint64_t pts);
// RTP timestamps for a frame's PTS (under the state lock inside).
uint32_t rtc_video_timestamp(rtc_client* c, uint64_t pts);
uint32_t rtc_audio_timestamp(rtc_client* c, uint64_t pts);
int pacing_queue_snapshot(rtc_client* c, int track, uint32_t* packets, uint32_t* bytes, uint32_t* backlog_ms);

// The send thread's own values.
struct rtc_send_state {
    int64_t interval_start = 0;
    uint64_t frames = 0, bytes = 0;
    int64_t last_check = 0, last_flush = 0;
    unsigned failures = 0;
};
// Backlog check at `now`: true when it flushed.
bool rtc_backlog_tick(rtc_client* c, int track, int64_t now, rtc_send_state* st);
// Sends one frame; returns the pause in ms the thread takes after it (0 on
// success or after the 30th failure).
int rtc_send_frame(rtc_client* c, int track, encoded_frame& f, rtc_send_state* st);
void rtc_stats_tick(rtc_client* c, int track, int64_t now, rtc_send_state* st);
