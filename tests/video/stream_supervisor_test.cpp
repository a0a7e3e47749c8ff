// The stream supervisor: the mode choice as a table, and worker thread 2
// itself against the fixture desktop with recording pkill, pidof, kill and
// sudo, and the fake sender in place of the native one.
#include <sys/stat.h>

#include <thread>

#include "browser_fixture.h"
#include "core/device_state.h"
#include "core/threads.h"
#include "fake_sender.h"
#include "logger/logger.h"
#include "video/stream_mode/go_deploy.h"
#include "video/stream_mode/stream_supervisor.h"
#include "video/webrtcpush.h"
#include "video/ws_signaling.h"

using browser_fixture::Desktop;
using testsupport::eventually;

namespace {

// Reads the fake sender's start count under its mutex, because the supervisor thread may update it
// while the test reads.
int sender_starts()
{
    std::lock_guard<std::mutex> lk(fake_sender::state().mu);
    return fake_sender::state().starts;
}

TEST(StreamMode, Choice)
{
    using m = stream_mode_t;
    // Each row gives the device type, the mode string, whether the separate program is present,
    // the push verdict and the wanted mode.
    struct Case {
        int type;
        const char* mode;
        bool present, verdict;
        m want;
    } cases[] = {
        {403, "go", true, true, m::none},       {403, "web", false, false, m::none},
        {202, "go", true, false, m::separate_program}, {202, "go", true, true, m::separate_program},
        {202, "go", false, true, m::native_push},      {202, "go", false, false, m::browser_page},
        {202, "Go", true, true, m::native_push},       {202, "go ", true, false, m::browser_page},
        {202, "web", true, true, m::native_push},      {202, "web", true, false, m::browser_page},
        {0, "", false, false, m::browser_page},        {107, nullptr, true, true, m::native_push},
    };
    // Only type 403 gives none. The exact mode "go", case and spaces included, with the program
    // present gives separate_program. Every other row, including a null mode, follows the verdict:
    // native push when true, browser page when false.
    for (const Case& c : cases)
        EXPECT_EQ(stream_mode_choose(c.type, c.mode, c.present, c.verdict), c.want)
            << c.type << " " << (c.mode ? c.mode : "(null)") << " " << c.present << c.verdict;
}

// Runs thread_open_browser on its own thread against the fixture desktop. Package and process
// commands are stubs, and pidof exits 1 by default, so no running copy is found.
class Supervisor : public Desktop {
protected:
    void SetUp() override
    {
        Desktop::SetUp();
        fake_sender::reset();
        go_deploy_reset_for_test();
        // The supervisor's stop request is cleared before the thread starts.
        stream_supervisor_stop_for_test(false);
        g_device_type.store(202);
        // Device type 202 and s_webrtc_index 1 let the supervisor go on to open a stream. Tests
        // change them before start() or before calling thread_open_browser themselves.
        s_webrtc_index.store(1);
        stubs_.add("apt-get");
        stubs_.add("sudo");
        stubs_.add("pidof", 1);
        stubs_.add("kill");
    }
    void TearDown() override
    {
        // stop() runs first, so the thread is joined before the signaling periods and globals are
        // reset under it.
        stop();
        ws_signaling_set_periods_for_test(0, 0);
        s_webrtc_index.store(0);
        g_device_type.store(0);
        go_deploy_reset_for_test();
        Desktop::TearDown();
    }
    void start()
    {
        // done_ turns true when thread_open_browser returns; stop() polls it.
        done_.store(false);
        thread_ = std::thread([this] {
            thread_open_browser(nullptr);
            done_.store(true);
        });
    }
    void stop()
    {
        // The supervisor is asked to end, then a push stop is re-sent every 50 ms until the thread
        // is done. The stop request is cleared after the join for the next test.
        stream_supervisor_stop_for_test(true);
        if (thread_.joinable()) {
            // a push run that is starting right now misses one request
            while (!eventually([&] { return done_.load(); }, 50))
                webrtcpush_request_stop();
            thread_.join();
        }
        stream_supervisor_stop_for_test(false);
    }
    std::string program()
    {
        // An executable script at the path the supervisor checks makes the separate program
        // present.
        std::string p = root_.file("home/orangepi/kavel/kavel", "#!/bin/sh\n");
        chmod(p.c_str(), 0755);
        return p;
    }

    std::thread thread_;
    std::atomic<bool> done_{false};
};

TEST_F(Supervisor, NoVideoForThePositioningDevice)
{
    g_device_type.store(403);
    snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "go");
    program();
    runtime_deps_set_push_ok(true);
    log_.clear();
    // Type 403 returns before any log line or process command, even with mode go, the program
    // present and the verdict true.
    thread_open_browser(nullptr);  // returns at once
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE(stubs_.calls("pkill").empty());
    EXPECT_TRUE(stubs_.calls("sudo").empty());
}

TEST_F(Supervisor, FailedChecksKeepTheBrowserPageOpen)
{
    start();
    const std::string page = std::string("https://localhost/live?dev=") + browser_fixture::kNumber;
    // With no push verdict, the supervisor opens the browser page for this device's number; up to
    // 20 s is allowed.
    ASSERT_TRUE(eventually([&] { return page_url() == page; }, 20000));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "开始检测kavel可执行文件是否存在"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "open cam (Chromium fallback)"));
    EXPECT_EQ(stubs_.calls("pkill").front(), std::vector<std::string>{"chromium"});
    EXPECT_FALSE(log_.has_text("WEBRTCPUSH"));

    // the page goes away: it is opened again
    remove_processes();
    ASSERT_TRUE(eventually([&] { return browser_calls().size() >= 2 && page_url() == page; }, 20000));
    // The loop's second entry must be logged exactly once.
    EXPECT_EQ(log_.count("opencamsh enter count:2"), 1);
}

TEST_F(Supervisor, BrowserWaitsForTheStreamStartFlag)
{
    s_webrtc_index.store(0);
    stubs_.add("pkill", 1);  // no browser to end
    start();
    // The warning comes before the browser loop: a loaded machine may take
    // a while to get there.
    ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_WARN, "system error,chromium is close"); }, 20000));
    // For 600 ms with s_webrtc_index at 0, no browser is started; setting it to 1 lets the loop go
    // on.
    EXPECT_FALSE(eventually([&] { return !browser_calls().empty(); }, 600));
    s_webrtc_index.store(1);
    ASSERT_TRUE(eventually([&] { return is_browser_running(); }, 20000));
}

TEST_F(Supervisor, FailedPushStartSwitchesToTheBrowserOnce)
{
    runtime_deps_set_push_ok(true);
    {
        std::lock_guard<std::mutex> lk(fake_sender::state().mu);
        // The fake sender's start fails, so the push run falls back to the browser. The switch is
        // logged once and the sender started once, because disabling the verdict is one way.
        fake_sender::state().start_result = -1;
    }
    start();
    ASSERT_TRUE(eventually([&] { return is_browser_running(); }, 20000));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "WEBRTCPUSH: libdatachannel native push mode"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: starting native WebRTC push"));
    EXPECT_EQ(log_.count("webrtcpush failed, switching to Chromium"), 1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: disable WebRTC push, fallback to Chromium"));
    EXPECT_EQ(sender_starts(), 1);
}

TEST_F(Supervisor, EndedPushRunIsRestarted)
{
    runtime_deps_set_push_ok(true);
    // The signaling URL points at a free local port, and both signaling periods are set to 60000.
    settings_mutable().signaling_url = "ws://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
    ws_signaling_set_periods_for_test(60000, 60000);
    start();
    ASSERT_TRUE(eventually([] { return webrtcpush_is_running(); }, 20000));
    // Ending the run from outside makes the supervisor start it again. The test expects two sender
    // starts, no browser, and a single pkill from the first pass.
    webrtcpush_request_stop();
    ASSERT_TRUE(eventually([] { return sender_starts() == 2 && webrtcpush_is_running(); }, 20000));
    EXPECT_EQ(log_.count("webrtcpush: starting native WebRTC push"), 2);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush exited"));
    EXPECT_TRUE(browser_calls().empty());
    EXPECT_EQ(stubs_.calls("pkill"), (std::vector<std::vector<std::string>>{{"chromium"}}));
}

TEST_F(Supervisor, RefreshWhileThePushRunsIsASoftRefresh)
{
    runtime_deps_set_push_ok(true);
    settings_mutable().signaling_url = "ws://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
    ws_signaling_set_periods_for_test(60000, 60000);
    start();
    ASSERT_TRUE(eventually([] { return webrtcpush_is_running(); }, 20000));
    refresh_cam();
    refresh_cam();  // within the cooldown: dropped
    // Only one PENDING outcome is logged, and the refresh resets the pipeline without taking the
    // async path.
    EXPECT_EQ(log_.count("refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=20s)"), 1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush soft refresh: reset pipeline only, keep WS"));
    EXPECT_FALSE(log_.has_text("async submitted"));
}

TEST_F(Supervisor, PushWaitsForTheStreamStartFlag)
{
    s_webrtc_index.store(0);
    settings_mutable().startup_wait_scale = 0.01;  // the outer pass repeats every 25 ms
    runtime_deps_set_push_ok(true);
    start();
    // Three or more pkill calls show the outer pass repeating while s_webrtc_index is 0, with the
    // sender never started.
    ASSERT_TRUE(eventually([&] { return stubs_.calls("pkill").size() >= 3; }, 20000));
    EXPECT_EQ(sender_starts(), 0);
    EXPECT_GE(log_.count("WEBRTCPUSH: libdatachannel native push mode"), 3);
}

TEST_F(Supervisor, SeparateProgramReplacesTheRunningCopy)
{
    std::string path = program();
    snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "go");
    // pidof reports two pids; only the first, 4242, is killed.
    stubs_.add("pidof", 0, "4242 4243\n");
    runtime_deps_set_push_ok(true);
    thread_open_browser(nullptr);  // returns once the program is started
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "检测到 kavel 可执行文件"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "检测到 kavel 进程 4242 已在运行，尝试终止"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "已终止 kavel 进程 4242"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "启动 kavel 程序并跳过浏览器"));
    EXPECT_EQ(stubs_.calls("pidof"), (std::vector<std::vector<std::string>>{{"kavel"}}));
    EXPECT_EQ(stubs_.calls("kill"), (std::vector<std::vector<std::string>>{{"4242"}}));
    // The program start is awaited because it may come after thread_open_browser returns. It runs
    // through sudo -n -u as the fixture user.
    ASSERT_TRUE(eventually([&] { return !stubs_.calls("sudo").empty(); }));
    EXPECT_EQ(stubs_.calls("sudo")[0], (std::vector<std::string>{"-n", "-u", "tester", path}));
    EXPECT_TRUE(stubs_.calls("pkill").empty());
    EXPECT_EQ(sender_starts(), 0);
}

TEST_F(Supervisor, SeparateProgramThatCannotBeStopped)
{
    program();
    snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "go");
    stubs_.add("pidof", 0, "77\n");
    // kill exits 1, so the running copy stays. The supervisor then neither starts the program nor
    // opens the browser, and it returns.
    stubs_.add("kill", 1);
    thread_open_browser(nullptr);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "无法终止 kavel 进程 77"));
    EXPECT_FALSE(log_.has_text("启动 kavel"));
    // 300 ms with no sudo call rules out a late start.
    EXPECT_FALSE(eventually([&] { return !stubs_.calls("sudo").empty(); }, 300));
    EXPECT_TRUE(browser_calls().empty());
}

TEST_F(Supervisor, ModeGoWithoutTheProgramRunsAsWeb)
{
    snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "go");
    start();
    // Mode go without the program file falls through to the browser, and pidof is never run.
    ASSERT_TRUE(eventually([&] { return is_browser_running(); }, 20000));
    EXPECT_TRUE(stubs_.calls("pidof").empty());
    EXPECT_FALSE(log_.has_text("检测到 kavel 可执行文件"));
}

}  // namespace
