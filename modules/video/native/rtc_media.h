// The native sender's media threads and the phone's reports on them:
// camera pull into a two-frame queue, the paced H.264 send with its ramp
// and backlog flush, the Opus send, REMB and PLI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/native/rate_control.h"

struct rtc_client;
struct encoded_frame;

void rtc_drop_queued_frames(rtc_client* c);
void rtc_request_idr(rtc_client* c);  // need IDR, base invalid, request time now
void on_remb(int tr, unsigned int bps, void* p);
void on_pli(int tr, void* p);
void pull_thread_main(rtc_client* c);
void send_thread_main(rtc_client* c);
void audio_send_thread_main(rtc_client* c);
// Ramp step at `now`: true when the bitrate changed.
bool rtc_ramp_tick(rtc_client* c, int track, int64_t now);
// Pull side of the queue: the frame that came from the camera (after the
// key-frame wait filter). Returns false when it was dropped.
// `capture_us`: when the camera took it (monotonic µs, 0: unknown).
bool rtc_accept_pulled_frame(rtc_client* c, const uint8_t* data, size_t size, int key, uint64_t pts,
                             int64_t capture_us = 0);
// RTP timestamps for a frame's PTS (under the state lock inside).
uint32_t rtc_video_timestamp(rtc_client* c, uint64_t pts);
uint32_t rtc_audio_timestamp(rtc_client* c, uint64_t pts);
int pacing_queue_snapshot(rtc_client* c, int track, uint32_t* packets, uint32_t* bytes, uint32_t* backlog_ms);

// The send thread's own values.
struct rtc_send_state {
    int64_t interval_start = 0;
    uint64_t frames = 0, bytes = 0;
    rtc_backlog_control backlog;
    unsigned failures = 0;
};
// Backlog check at `now`: true when it flushed.
bool rtc_backlog_tick(rtc_client* c, int track, int64_t now, rtc_send_state* st);
// Sends one frame; returns the pause in ms the thread takes after it (0 on
// success or after the 30th failure).
int rtc_send_frame(rtc_client* c, int track, encoded_frame& f, rtc_send_state* st);
void rtc_stats_tick(rtc_client* c, int track, int64_t now, rtc_send_state* st);
