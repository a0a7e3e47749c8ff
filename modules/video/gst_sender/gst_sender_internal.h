// State shared by the GStreamer sender's files (pipeline, negotiation,
// rate). Every field of `gst_state_t` and the sender's fields of the push
// context are read and written under `gst_lock()`. The lock is never held
// across a GStreamer call that can wait for another thread (state changes,
// action signals, pad requests), nor while the context's lock is taken.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "video/gst_sender/gst_bitrate.h"
#include "video/gst_sender/gst_sender.h"

struct webrtcpush_app;

namespace gst_sender {

// Queues a peer can grow are capped.
constexpr size_t kMaxQueuedCandidates = 64;
constexpr size_t kMaxCandidateText = 1024;
constexpr int64_t kRecentRtpUs = 10000000;     // "less than 10 s ago"
constexpr int64_t kHealthWindowUs = 30000000;  // after the local description went out

struct remote_candidate_t {
    std::string candidate;
    int mline = 0;
};

struct gst_state_t {
    // --- pipeline and media (elements: the pipeline holds the references)
    GstElement* video_enc = nullptr;
    GstElement* h264_parse = nullptr;
    GstElement* pay = nullptr;
    GstElement* opus_pay = nullptr;
    GstElement* aqueue = nullptr;
    GstElement* audio_valve = nullptr;
    GstElement* asrc = nullptr;
    int hold_alsasrc = 0;
    uint32_t video_ssrc = 0, audio_ssrc = 0;
    gulong rtp_probe_id = 0, audio_rtp_probe_id = 0, enc_probe_id = 0, sprop_probe_id = 0;
    std::string sprop;  // "" until known
    int sprop_ready = 0;
    int ice_media_ok = 0;
    int ice_playing_started = 0;
    int media_degraded = 0;
    GstWebRTCDataChannel* phone_datachannel = nullptr;
    guint bus_watch_id = 0;

    // --- negotiation
    int offer_h264_pt = 103;
    int offer_h264_rtx_pt = -1;
    int offer_opus_pt = 111;
    int offer_video_mid_ext = -1;
    int offer_audio_mid_ext = -1;
    std::vector<std::string> offer_mids;  // at most 8
    int sdp_answer_sent = 0;
    int64_t answer_sent_at_us = 0;
    int remote_desc_applied = 0;
    int create_offer_busy = 0;
    int renegotiating = 0;
    int post_renegotiate_keyframe = 0;
    int phone_left_pending = 0;
    int driver_switch_pending = 0;
    std::optional<std::string> last_remote_ice_ufrag;
    std::optional<std::string> pending_offer_ice_ufrag;
    bool queues_made = false;
    std::deque<std::string> ice_pending;                 // local candidate messages
    std::deque<remote_candidate_t> remote_ice_pending;   // remote candidates
    guint offer_retry_id = 0;
    guint leave_no_offer_timer_id = 0;
    guint room_alone_teardown_id = 0;
    guint answer_wait_id = 0;
    int answer_wait_tick = 0;
    // The context of the current session, for the timers started from
    // webrtcbin's threads.
    webrtcpush_app* session_app = nullptr;

    // --- rate
    gst_rate::state_t rate;
    guint bitrate_timer_id = 0;
};

// Counters and flags that stand alone: written by the streaming threads
// per buffer, read anywhere.
struct gst_counters_t {
    std::atomic<uint64_t> rtp_frames_sent{0};
    std::atomic<int64_t> last_video_rtp_us{0};
    std::atomic<uint64_t> enc_frames_out{0};
    std::atomic<uint64_t> audio_rtp_packets{0};
    std::atomic<unsigned> request_count{0};
};

std::mutex& gst_lock();
gst_state_t& st();  // under gst_lock()
gst_counters_t& counters();
const gst_sender_timings_t& timings();
int64_t now_us();
uint32_t random_odd();

// A reference to an element of the state (or the context), taken under the
// lock; null when none. Released by the caller (gst_object_unref).
GstElement* ref_of(GstElement* webrtcpush_app::*field, webrtcpush_app* app);
GstElement* ref_state(GstElement* gst_state_t::*field);

// Signaling (gst_pipeline.cpp, which also hands out the local candidates).
void send_text(webrtcpush_app* app, const std::string& text);
void send_burst();
std::optional<std::string> member_id(webrtcpush_app* app);
std::string description_message(const std::optional<std::string>& member_id, const char* type,
                                 const std::string& sdp);

// Parts of the pipeline the negotiation uses (gst_pipeline.cpp). The
// negotiation calls into the pipeline file, never the other way round.
void install_probes(bool with_sprop);
bool wait_state(GstElement* pipeline, GstState state, int timeout_ms, const char* what);
void reset_rate_locked();
// Sets an element property from its text form when the element has it.
void set_prop(gpointer obj, const char* name, const char* value);
void set_prop_int(gpointer obj, const char* name, long long value);
// Removes a GLib source and clears its id (0: none).
void remove_source(guint* id);
// The session state that a new pipeline and a teardown reset (the lock held).
void reset_ice_out_state_locked();
void free_negotiation_locked();
void remove_negotiation_timers_locked();
void remove_bitrate_timer_locked();

// The bitrate timer, its step and the statistics pass (gst_negotiation.cpp;
// the step and the pass run on webrtcbin's thread).
void start_bitrate_timer();
void rate_step();
void stats_pass(const GstStructure* reply);

}  // namespace gst_sender
