// The push application context shared by the push run, the signaling
// client and the senders.
#pragma once

#include <glib.h>
#include <gst/gst.h>

#include <mutex>
#include <optional>
#include <string>

struct rtc_client;

// The push application context; one static instance lives per process and
// is reset between runs.
struct webrtcpush_app {
    GMainLoop* loop = nullptr;
    std::string dev;        // device number, fills the signaling address
    // Given by the signaling service; read and written only under `lock`
    // (app_state_lock/app_state_unlock). Empty: none yet.
    std::string member_id;
    std::string camera;     // camera setting: "auto", "test" or a path
    int use_mpp = 0;        // read only by the GStreamer sender
    int mic_enabled = 0;
    std::string mic_device; // "plughw:C,D", "test" or a configured name
    int offer_mode = 0;     // 0 in every run: the phone makes the offer
    int phone_in_room = 0;
    // The GStreamer sender's fields (pipeline, webrtcbin and the three flags
    // below rtc): read and written only under that sender's own lock.
    GstElement* pipeline = nullptr;
    GstElement* webrtcbin = nullptr;
    rtc_client* rtc = nullptr;        // set by rtc_client_start
    int remote_applied = 0;
    int video_linked = 0;
    int audio_linked = 0;
    std::mutex lock;        // guards member_id; no other lock is taken under it
};

void app_state_lock(webrtcpush_app* app);
void app_state_unlock(webrtcpush_app* app);
// The member id copied under the lock; nothing when none is known.
std::optional<std::string> app_member_id_copy(webrtcpush_app* app);
