// The native sender: answers the phone's offer with its own send-only peer
// connection carrying the camera's H.264 and the microphone's Opus. The
// push run loop starts and stops it; the signaling client hands it offers
// and remote candidates on the main loop.
#pragma once

#include <json-glib/json-glib.h>

struct webrtcpush_app;
struct rtc_client;

// 0 when the sender runs (camera source, media threads and, with a
// microphone, the audio source), -1 when it cannot start. Sets app->rtc.
int rtc_client_start(webrtcpush_app* app);
// Stops and frees the sender; clears app->rtc.
void rtc_client_stop(webrtcpush_app* app);
// Drops the current peer connection and its tracks; sources and threads stay.
void rtc_client_reset(webrtcpush_app* app);
// Applies one phone offer: 0 applied (or the live peer's own offer again,
// answered again on that peer), -1 refused.
int rtc_client_handle_offer(webrtcpush_app* app, const char* sdp);
// One remote candidate: an object with the string "candidate" and, when
// known, "sdpMLineIndex" and "sdpMid". The object stays the caller's.
void rtc_client_handle_remote_ice(webrtcpush_app* app, JsonObject* candidate);
// 1 while a peer connection exists.
int rtc_client_is_active(webrtcpush_app* app);
// 1 while the video track is open.
int rtc_client_media_open(webrtcpush_app* app);
