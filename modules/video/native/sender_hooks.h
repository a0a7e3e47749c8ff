// The native sender's seams: the library calls of the media path and the
// teardown, where the answer and candidates go, the clock, the encoder's
// rate, and how peer connections are made. The defaults are the real
// ones; tests replace them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/rtc.h"

struct webrtcpush_app;
struct mpp_h264_source;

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
    // The capture instant (monotonic µs) of the next frame on the track.
    int (*set_capture_time)(int id, int64_t monotonic_us);
};
extern rtc_lib_ops_t g_rtc_lib_ops;
void rtc_sender_reset_lib_ops();

// Where the answer and our candidates go: nowhere until the signaling
// client starts and routes them to its socket (ws_send_text and
// ws_signaling_service_burst); reset goes back to nowhere.
struct rtc_signal_ops_t {
    void (*send_text)(webrtcpush_app* app, const char* text);
    void (*burst)(int n);
};
extern rtc_signal_ops_t g_rtc_signal_ops;
void rtc_sender_reset_signal_ops();

// Monotonic microseconds; replaceable by tests.
int64_t rtc_sender_now_us();
void rtc_sender_set_clock_for_test(int64_t (*now_us)());
// The encoder's bitrate is set through this, so tests see it (a null
// source: only the observer hears it).
void rtc_sender_set_encoder_bitrate(mpp_h264_source* src, uint32_t bps);
void rtc_sender_set_encoder_observer_for_test(void (*fn)(uint32_t bps));

// Tests: how peer connections are made (plain RTP on loopback instead of
// ICE). The bind address gathers besides the "ice_local_addresses"
// setting; with neither, every local address gathers.
void rtc_sender_set_transport_for_test(rtcMediaTransport transport, const char* bind_address);
// The transport and bind address peer connections are made with.
rtcMediaTransport rtc_sender_transport(std::string* bind_address);

// The ICE server URLs from the settings, in their order.
std::vector<std::string> rtc_sender_ice_servers();
