// The video-stream supervisor, worker thread 2: once per run it chooses how
// the camera reaches the phone (the separate video program, the native push
// or the browser page) and keeps that way alive.
#pragma once

#include <string>

enum class stream_mode_t {
    none,              // no video on this device type
    separate_program,  // the configuration selects it and it is present
    native_push,       // the package checks passed and the push still may run
    browser_page,      // everything else
};

// The choice, from what the supervisor reads after its first wait.
stream_mode_t stream_mode_choose(int device_type, const char* webrtc_mode, bool program_present, bool push_verdict);

// Thread body: returns for type 0403 and after starting the separate
// program; in push and browser modes it never returns.
void* thread_open_browser(void*);
// The browser loop: keeps the page open for the rest of the run.
void run_chromium_cam_loop();

// "<program folder>/kavel" with the file root applied.
std::string kavel_executable_path();

// Tests: makes the supervisor's loops return (a push run in progress must
// be ended by the test itself); false undoes it.
void stream_supervisor_stop_for_test(bool stop);
