/*
 * Runs the supervisor thread that starts video streaming once the device settings are known.
 * thread_open_browser waits, then stream_mode_choose picks one of four paths from the device type,
 * g_webrtc_mode, whether the kavel program exists and the push verdict. The separate program is
 * started once; the native push loop reruns webrtcpush_run_blocking while s_webrtc_index is 1 and
 * switches to the browser loop when the verdict turns negative. The browser loop polls without end
 * to reopen the camera page. The test stop flag ends every loop.
 */
#include "video/stream_mode/stream_supervisor.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/device_state.h"
#include "core/settings.h"
#include "core/threads.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "video/stream_mode/browser_page.h"
#include "video/stream_mode/go_deploy.h"
#include "video/webrtcpush.h"

namespace {

// The device type for which no stream is started at all.
constexpr int kNoVideoType = 403;
constexpr int kFirstWaitMs = 5000;
constexpr int kAfterPkillMs = 2000;
constexpr int kPushRestartMs = 5000;
constexpr int kFlagRetryMs = 500;
constexpr int kBrowserFirstWaitMs = 5000;
constexpr int kBrowserTickMs = 200;
// A pidof line is cut to this many characters before its first pid is parsed.
constexpr size_t kMaxPidofLine = 63;

std::atomic<bool> s_stop_for_test{false};

bool stopping() { return s_stop_for_test.load(); }

// The stream is wanted only while s_webrtc_index holds 1.
bool stream_started() { return s_webrtc_index.load() == 1; }

// Returns when the thread is done: the program was started, or could not
// be, or a copy that is already running could not be stopped.
void start_separate_program(const std::string& path)
{
    my_zlog_info("检测到 kavel 可执行文件");
    command_options_t o;
    o.capture_output = true;
    command_result_t pidof = run_command({"pidof", "kavel"}, o);
    // When no kavel process is running, the output is empty, its first character is not a digit,
    // and pid stays 0, so nothing is killed.
    if (pidof.status >= 0) {
        std::string first = pidof.output.substr(0, pidof.output.find('\n'));
        if (first.size() > kMaxPidofLine)
            first.resize(kMaxPidofLine);
        // strtol stops at the first space, so only the first pid of "123 456" is killed.
        long pid = std::isdigit(static_cast<unsigned char>(first.c_str()[0])) ? std::strtol(first.c_str(), nullptr, 10)
                                                                                : 0;
        if (pid > 0) {
            my_zlog_info("检测到 kavel 进程 %ld 已在运行，尝试终止", pid);
            // If a running copy cannot be killed, the new copy is not started.
            if (run_status({"kill", std::to_string(pid)}) != 0) {
                my_zlog_warn("无法终止 kavel 进程 %ld", pid);
                return;
            }
            my_zlog_info("已终止 kavel 进程 %ld", pid);
        }
    }
    my_zlog_info("启动 kavel 程序并跳过浏览器");
    command_options_t bg;
    bg.detach = true;  // own session, output to /dev/null, reaped in the background
    // Runs as the configured desktop user; -n makes sudo fail instead of prompting for a password.
    if (run_command({"sudo", "-n", "-u", settings().desktop_user, path}, bg).status != 0)
        my_zlog_error("启动 kavel 失败");
}

void run_push_mode()
{
    // Each idle round, while the stream flag is not 1, kills chromium, waits 2000 ms and then 500
    // ms before checking again.
    while (!stopping()) {
        if (!webrtcpush_should_use_mpp()) {
            run_chromium_cam_loop();
            return;
        }
        my_zlog_info("WEBRTCPUSH: libdatachannel native push mode");
        // Only a status below 0 (the command could not run) is logged; pkill finding nothing is
        // not.
        if (run_status({"pkill", "chromium"}) < 0)
            my_zlog_warn("pkill chromium: system() failed");
        delay_startup_ms(kAfterPkillMs);

        while (stream_started() && !stopping()) {
            if (!webrtcpush_should_use_mpp())
                break;
            my_zlog_info("webrtcpush: starting native WebRTC push");
            webrtcpush_run_blocking();
            if (!webrtcpush_should_use_mpp()) {
                my_zlog_warn("webrtcpush failed, switching to Chromium");
                break;
            }
            // A push that ended with the verdict still positive is restarted after 5 s, as long as
            // the stream is wanted.
            delay_startup_ms(kPushRestartMs);
        }
        if (stopping())
            return;
        if (!webrtcpush_should_use_mpp()) {
            run_chromium_cam_loop();
            return;
        }
        delay_startup_ms(kFlagRetryMs);
    }
}

}  // namespace

stream_mode_t stream_mode_choose(int device_type, const char* webrtc_mode, bool program_present, bool push_verdict)
{
    // Type 403 wins over every other input.
    if (device_type == kNoVideoType)
        return stream_mode_t::none;
    // "go" without the program present falls through to the push verdict; a null mode is allowed.
    if (webrtc_mode && std::strcmp(webrtc_mode, "go") == 0 && program_present)
        return stream_mode_t::separate_program;
    // Example: type 1, mode "web" and verdict true give native_push; the same inputs with verdict
    // false give browser_page.
    return push_verdict ? stream_mode_t::native_push : stream_mode_t::browser_page;
}

std::string kavel_executable_path() { return root_path(settings_kavel_dir(settings()) + "/kavel"); }

void run_chromium_cam_loop()
{
    // Any nonzero pkill status is logged, including the one for no matching process.
    if (run_status({"pkill", "chromium"}) != 0)
        my_zlog_warn("system error,chromium is close");
    delay_startup_ms(kBrowserFirstWaitMs);
    while (!stopping()) {
        // The page is reopened only while the stream is wanted, restarts are allowed and no
        // browser is running; every 200 ms tick checks again.
        if (stream_started() && browser_auto_restart_allowed() && !is_browser_running()) {
            my_zlog_info("open cam (Chromium fallback)");
            opencamsh();
        }
        delay_ms(kBrowserTickMs);
    }
}

void* thread_open_browser(void*)
{
    // Returns before the start-up delay; the type is read again after the delay for the mode
    // choice.
    if (g_device_type.load() == kNoVideoType)
        return nullptr;
    delay_startup_ms(kFirstWaitMs);
    my_zlog_info("开始检测kavel可执行文件是否存在");
    const std::string program = kavel_executable_path();
    // The verdict is read here, after the worker threads started, when start-up has already
    // recorded it.
    switch (stream_mode_choose(g_device_type.load(), g_webrtc_mode, access(program.c_str(), F_OK) == 0,
                               webrtcpush_should_use_mpp())) {
    case stream_mode_t::none:
        break;
    case stream_mode_t::separate_program:
        start_separate_program(program);
        break;
    case stream_mode_t::native_push:
        run_push_mode();
        break;
    case stream_mode_t::browser_page:
        run_chromium_cam_loop();
        break;
    }
    return nullptr;
}

void stream_supervisor_stop_for_test(bool stop) { s_stop_for_test.store(stop); }
