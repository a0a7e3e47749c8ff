// The native sender's record, shared by rtc_client.cpp (peer connection,
// offer, candidates) and rtc_media.cpp (media threads), and reachable by
// tests and benchmarks; the live records that the library's callbacks look
// up are in rtc_sender.cpp, below both.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/rtc.h"
#include "video/native/rate_control.h"

struct webrtcpush_app;
struct mpp_h264_source;
struct audio_source;

// One access unit waiting for the send thread.
struct encoded_frame {
    std::vector<uint8_t> data;
    int key = 0;
    uint64_t pts = UINT64_MAX;  // all bits set: none
    int64_t capture_us = 0;     // monotonic capture instant; 0: unknown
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
    rtc_rate_control rate;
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
    // The live peer's answer and its local candidates (line, mid), kept for
    // a phone that offers the same again because the answer was lost (S).
    std::string answer_sdp;
    std::vector<std::pair<std::string, std::string>> local_candidates;

    // 0 from each audio track open until the audio thread has flushed the
    // microphone's backlog (S).
    int audio_flushed = 0;
    // Non-key frames dropped in the current key-frame wait (pull thread only).
    unsigned idr_wait_dropped = 0;

    // Library callbacks running on the record: deleting a peer does not
    // wait for them, so the stop does before the record is freed.
    uintptr_t token = 0;  // the user pointer (rtc_client_token)
    std::mutex callbacks_lock;
    std::condition_variable callbacks_idle;
    int callbacks = 0;  // under callbacks_lock
};

// The library's user pointer for c: a number never handed out twice, not
// the address, so a callback that read it just before the record was
// freed finds no record rather than freed memory.
void* rtc_client_token(const rtc_client* c);
// Gives a new record its token: from here callbacks find it.
void rtc_records_add(rtc_client* c);
// After this no callback starts on c; those already counted still run.
void rtc_records_forget(rtc_client* c);

// Counts one library callback on the record its user pointer names, for
// the callback's duration; c is null when that record is stopped.
struct rtc_callback_guard {
    rtc_client* c;
    explicit rtc_callback_guard(void* token);
    ~rtc_callback_guard();
    rtc_callback_guard(const rtc_callback_guard&) = delete;
    rtc_callback_guard& operator=(const rtc_callback_guard&) = delete;
};

// Values of the sender (rate control's own are in rate_control.h).
namespace rtc_sender {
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
constexpr int64_t kStatsPeriodUs = 8000000;
constexpr int64_t kPliDebounceUs = 200000;
}  // namespace rtc_sender

// Tests: a record on `app` without sources or threads (rtc_client_stop
// frees it).
rtc_client* rtc_client_create_for_test(webrtcpush_app* app);
// Tests: the refused-offer dump budget starts afresh.
void rtc_client_reset_offer_dumps_for_test();
// Tells the media threads to end (stop and queue_stop set, both waits
// woken); whoever started a thread joins it.
void rtc_client_signal_stop(rtc_client* c);
// The peer's state callback: a connected peer drops what was queued for
// the old path and asks for a key frame.
void on_state_change(int pc, rtcState state, void* p);
