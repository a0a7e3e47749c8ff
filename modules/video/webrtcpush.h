// The native WebRTC push: one GLib main loop on the video supervisor thread
// running the signaling client, the sender's main-loop work and the camera
// pipeline's bus watch, all on the process's default main context.
#pragma once

#include <optional>
#include <string>

#include "video/push_app.h"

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

// "hw:C,D" of the microphone from the ALSA lists under /proc/asound: the
// first capture device of the last USB card listed, else the first capture
// device of any card; nothing without one.
std::optional<std::string> pick_alsa_capture_hw();

// Where the device number comes from (the device identity, registered at
// start-up). Without one the unknown-type number "00000000000000" is used.
using device_number_fn_t = const char* (*)();
void webrtcpush_set_device_number_source(device_number_fn_t fn);
