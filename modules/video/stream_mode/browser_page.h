// The browser stream page: where the native push cannot run, a web page in
// the desktop's browser carries the camera to the phone. It is started as
// the desktop user, found again in the process list, reloaded with xdotool,
// switched to another address and reported on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens the page (page base + device number): 0 launched and seen running,
// -1 refused (an address switch is on) or failed (restarts then pause 5 s).
int opencamsh();
// Stream refresh from MQTT and the setup agent: a soft refresh of the push
// while it is usable, else a queued reload of the browser windows. At most
// one every 20 s; never blocks the caller.
void refresh_cam();
// A stream browser process exists.
bool is_browser_running();
// The address of the page that runs (empty when none). Without a buffer:
// 0 when the page runs, -1 when it does not.
int browser_get_stream_url_info(char* buf, size_t size, bool* running);
// Replaces the page base and relaunches the page on the new address
// (http:// or https://, at most 511 characters; one ending in "=" gets the
// device number). 0, or -1 for a refused address or a failed launch.
int browser_switch_stream_url(const char* url, char* out, size_t out_size);
void browser_begin_external_switch();
void browser_end_external_switch();
// Automatic restarts: not during an address switch, not before the pause
// after a failed launch has run out.
bool browser_auto_restart_allowed();

// Internal operations, exposed for tests.
// Runs under the browser operations lock: 0 once the page was seen running.
int browser_launch_chromium(const std::string& url);
// The su command text that starts the browser on the address; empty when
// the quoted address or the whole command would be too long.
std::string browser_launch_command(const std::string& url);
// Process command line from "/proc/<pid>/cmdline", NULs read as spaces.
int browser_read_pid_cmdline(int pid, std::string* out);
bool browser_is_stream_chromium_cmdline(const std::string& text);
// An extended regular expression matching the text literally that does not
// match itself, so a pkill run from a shell whose command line holds the
// pattern does not end that shell.
std::string browser_pkill_pattern(const std::string& literal);

// Tests: the wall clock in seconds (null restores the real one).
using browser_clock_fn_t = int64_t (*)();
void browser_set_clock_for_test(browser_clock_fn_t fn);
// Tests: waits for queued reloads to finish and forgets all state.
void browser_reset_for_test();
