// The device's client of the WebSocket signaling service: joins the room of
// its device number, keeps the socket alive, reconnects after every
// failure, hands the phone's offers and candidates to the native sender on
// the main loop, and sends what the sender queues from any thread.
#pragma once

#include <optional>
#include <string>

#include "video/signaling_messages.h"

struct webrtcpush_app;

// Starts connecting (asynchronously; failures end in reconnects). 0.
int ws_signaling_start(webrtcpush_app* app);
// Closes the socket with 1000, removes every timer, frees the queue.
void ws_signaling_stop(webrtcpush_app* app);
// Queues one message and schedules a flush. Any thread.
void ws_send_text(webrtcpush_app* app, const char* text);
// Schedules a flush now. Any thread.
void ws_signaling_service_burst(int n);
// Resets the peer on the main loop; the socket stays. Any thread.
void ws_signaling_request_soft_refresh(webrtcpush_app* app);
// Resets the peer and reconnects the socket on the main loop. Any thread.
void ws_signaling_request_refresh(webrtcpush_app* app);
// Main loop only.
bool ws_signaling_ready();

// The signaling address for a base "wss://HOST[:PORT]" and a device number
// (URL-encoded).
std::string ws_signaling_url(const std::string& base, const std::string& dev);

// Tests: other ping and reconnect periods and offer debounce (0 restores
// 3 s, 2 s and 40 ms). Set before ws_signaling_start.
void ws_signaling_set_periods_for_test(int ping_ms, int reconnect_ms, int debounce_ms = 0);
// Tests: called on the main loop with each text as it is sent (null: none).
void ws_signaling_set_send_observer_for_test(void (*fn)(const char* text));
// Tests: messages waiting in the send queue now.
size_t ws_signaling_queued_for_test();
// Tests and fuzzing: one text frame from the service, handled as the
// connection's message handler does, for `app` (on the main loop's thread).
void ws_signaling_handle_text_for_test(webrtcpush_app* app, const char* data, size_t len);
