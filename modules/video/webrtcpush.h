// The native WebRTC push: one GLib main loop on the video supervisor thread
// running the signaling client, the sender's main-loop work and the camera
// pipeline's bus watch, all on the process's default main context.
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

// Runs one push on the calling thread: -1 when the push may not run or
// could not start (the push is then disabled for the process), 0 when the
// main loop ended.
int webrtcpush_run_blocking();
bool webrtcpush_should_use_mpp();
bool webrtcpush_is_running();
// Resets the peer and keeps the signaling socket. Any thread.
void webrtcpush_request_soft_refresh();
// Resets the peer and reconnects the signaling socket. Any thread.
void webrtcpush_request_refresh();
// Quits the main loop of the current run, when there is one. Any thread.
void webrtcpush_request_stop();
void webrtcpush_notify_fatal_failure(const char* reason);
// Called when a new token was accepted; nothing to do for the native push.
void webrtcpush_notify_driver_switch();

void app_state_lock(webrtcpush_app* app);
void app_state_unlock(webrtcpush_app* app);
// The member id copied under the lock; nothing when none is known.
std::optional<std::string> app_member_id_copy(webrtcpush_app* app);

// "hw:C,D" of the microphone from the ALSA lists under /proc/asound: the
// first capture device of the last USB card listed, else the first capture
// device of any card; nothing without one.
std::optional<std::string> pick_alsa_capture_hw();

// Where the device number comes from (the device identity, registered at
// start-up). Without one the unknown-type number "00000000000000" is used.
using device_number_fn_t = const char* (*)();
void webrtcpush_set_device_number_source(device_number_fn_t fn);
