// The second WebRTC sender, on GStreamer's webrtcbin: one pipeline carries
// the camera (or a test pattern) through an H.264 encoder and payloader
// and, with a microphone, an Opus branch into webrtcbin, which does ICE,
// DTLS and SRTP. It offers itself (offer mode) or answers the phone's offer
// with SDP sections it writes itself (answer mode), and adapts the encoder
// rate from webrtcbin's statistics.
//
// At most one session at a time. The operations run on the push run's main
// loop (the default main context) unless said otherwise; webrtcbin's
// callbacks and the buffer probes run on GStreamer's threads. Everything
// they share, including the sender's fields of the push context (pipeline,
// webrtcbin, remote_applied, video_linked, audio_linked), is read and
// written under the sender's one lock; the member id under the context's
// own lock.
#pragma once

#include <cstdint>
#include <string>

struct webrtcpush_app;
typedef struct _JsonObject JsonObject;
typedef struct _GstElement GstElement;

// --- pipeline and media -------------------------------------------------
// 1 with a session (pipeline PAUSED), 0 on failure (no pipeline remains).
int gst_webrtc_pipeline_build(webrtcpush_app* app);
void gst_webrtc_pipeline_teardown(webrtcpush_app* app);
// Without a pipeline and outside offer mode: builds one to answer with.
void gst_webrtc_pipeline_prewarm(webrtcpush_app* app);
void gst_webrtc_pipeline_link_media(webrtcpush_app* app);
void try_link_payloader_to_webrtc(webrtcpush_app* app);
void try_link_audio_to_webrtc(webrtcpush_app* app);
void request_video_keyframe();
bool media_session_healthy(webrtcpush_app* app);

// --- negotiation (offer mode) -------------------------------------------
void gst_webrtc_pipeline_start_offer_retry(webrtcpush_app* app);
void gst_webrtc_pipeline_stop_offer_retry(webrtcpush_app* app);
void gst_webrtc_pipeline_try_start_offer(webrtcpush_app* app);
void gst_webrtc_handle_remote_answer(webrtcpush_app* app, const char* sdp);

// --- negotiation (answer mode), candidates, room --------------------------
void gst_webrtc_pipeline_apply_remote_offer(webrtcpush_app* app, const char* sdp);
void gst_webrtc_pipeline_renegotiate_remote_offer(webrtcpush_app* app, const char* sdp);
void gst_webrtc_pipeline_on_rx_offer_sdp(webrtcpush_app* app, const char* sdp);
// {"candidate": line, "sdpMLineIndex": n}; queued until it may be added.
void gst_webrtc_handle_remote_ice(webrtcpush_app* app, JsonObject* candidate);
void gst_webrtc_pipeline_on_peer_count(webrtcpush_app* app, int n);
void gst_webrtc_pipeline_on_peer_left(webrtcpush_app* app);
void gst_webrtc_pipeline_on_driver_switch(webrtcpush_app* app);

bool gst_webrtc_pipeline_is_phone_reconnect_offer(webrtcpush_app* app, const char* sdp);
bool gst_webrtc_pipeline_should_ignore_phone_offer(webrtcpush_app* app, const char* sdp);
bool gst_webrtc_pipeline_can_renegotiate(webrtcpush_app* app, const char* sdp);
bool gst_webrtc_pipeline_negotiation_busy(webrtcpush_app* app);
bool gst_webrtc_pipeline_survives_signaling_drop(webrtcpush_app* app);
bool gst_webrtc_pipeline_offer_in_flight(webrtcpush_app* app);
void gst_webrtc_pipeline_debug_log_state(webrtcpush_app* app);

// --- bitrate ---------------------------------------------------------------
// Gives a rate to the session's encoder (by its factory); any thread.
void apply_video_bitrate_bps(uint32_t bps);

// --- signaling -------------------------------------------------------------
// Where our descriptions and candidates go: nowhere until the signaling
// client starts and routes them to its socket (ws_send_text and
// ws_signaling_service_burst). Any thread.
void gst_sender_set_signal_route(void (*send)(webrtcpush_app*, const char*), void (*burst)(int));

// --- for tests and benchmarks ----------------------------------------------
struct gst_sender_timings_t {
    int offer_retry_ms = 1000;
    int answer_wait_tick_ms = 50;
    int answer_wait_ticks = 8;  // the answer is made at the latest at this tick
    int leave_ms = 12000;
    int room_alone_ms = 3000;
    int bitrate_ms = 1000;
    int paused_wait_ms = 200;
    int playing_wait_ms = 300;
};
// Set before a session is built; the defaults are the running values.
void gst_sender_set_timings_for_test(const gst_sender_timings_t& t);
// Monotonic microseconds (null: the real clock).
void gst_sender_set_clock_for_test(int64_t (*now_us)());
// Where messages for the signaling service go, ahead of the signaling
// client's route (null: that route).
void gst_sender_set_signal_ops_for_test(void (*send)(webrtcpush_app*, const char*), void (*burst)(int));

// Benchmarks: builds the camera in place of v4l2src, giving raw video (the
// JPEG branch is left out); null restores v4l2src.
void gst_sender_set_capture_factory_for_test(GstElement* (*fn)(const char* device));

// What a test reads of the session; one consistent copy.
struct gst_sender_snapshot_t {
    bool pipeline = false;
    int remote_applied = 0, video_linked = 0, audio_linked = 0;
    int h264_pt = 0, rtx_pt = 0, opus_pt = 0;
    int mid_count = 0;
    bool sdp_answer_sent = false, remote_desc_applied = false, renegotiating = false;
    bool phone_left_pending = false, driver_switch_pending = false;
    bool ice_media_ok = false, ice_playing_started = false, media_degraded = false;
    bool sprop_ready = false;
    std::string sprop, last_ufrag, pending_ufrag;
    uint32_t video_ssrc = 0, audio_ssrc = 0;
    size_t local_pending = 0, remote_pending = 0;
    bool offer_retry = false, leave_timer = false, room_alone_timer = false, bitrate_timer = false;
    uint32_t current_bps = 0, target_bps = 0, applied_bps = 0;
    uint64_t rtp_frames_sent = 0, audio_rtp_packets = 0, enc_frames_out = 0;
    int64_t last_video_rtp_us = 0;
};
gst_sender_snapshot_t gst_sender_snapshot_for_test();
// The element of the current session by its name in the pipeline (a
// reference the caller releases), null when none.
GstElement* gst_sender_element_for_test(const char* name);
// Test stand-ins for webrtcbin's events, run as webrtcbin would run them.
void gst_sender_ice_state_for_test(webrtcpush_app* app, int state);
void gst_sender_mark_video_rtp_for_test(int64_t at_us);
void gst_sender_set_ssrcs_for_test(uint32_t video, uint32_t audio);
void gst_sender_set_answer_sent_for_test(bool sent, int64_t at_us);
// Runs one statistics pass on a built reply (as webrtcbin's answer would).
void gst_sender_stats_pass_for_test(const struct _GstStructure* reply);
// Runs one bitrate tick's step without asking webrtcbin.
void gst_sender_rate_step_for_test();
