// The separate video program: the device configuration can hand streaming
// to it. The start-up step records the stream mode and, in mode "go",
// keeps the program and its companion archive current in their folder.
#pragma once

#include <cstdint>
#include <string>

// The stream mode from the configuration's "webrtcMode" (at most 31
// characters), "web" until the step read one. Written once during
// start-up, read by the supervisor after the worker threads started.
extern char g_webrtc_mode[32];

// Start-up step "go_deploy": 0, or -1 when the configuration could not be
// read or names no download address.
int go_deploy_check_and_update();

// MD5 of a file as 32 lower-case hexadecimal digits into out (33 bytes or
// more): 0, or -1.
int calculate_file_hash(const char* path, char* out);
// HTTPS download (redirects only to https, certificate checked, time and
// size limits) into the file at path: 0 for a complete answer with status 200;
// -1 otherwise, and the file is removed.
int download_file(const char* url, const char* path);

// Tests: the transfer limits of the downloads (0 restores the built-in
// ones) and the mode back to "web".
void go_deploy_set_limits_for_test(long connect_ms, long total_ms);
// Tests: the largest download in bytes (0 restores the built-in one).
void go_deploy_set_size_limit_for_test(uint64_t max_bytes);
void go_deploy_reset_for_test();
