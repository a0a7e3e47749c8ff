/*
 * Runs the browser stream page as the desktop user and keeps track of it. opencamsh and
 * browser_switch_stream_url start the browser through su with a fully quoted command while holding
 * s_browser_ops_mutex. They then scan /proc for a stream browser command line to confirm the
 * launch. A failed launch sets a retry pause that browser_auto_restart_allowed reads. refresh_cam
 * passes a 20-second cooldown first, then either asks the native push for a soft refresh or queues
 * a one-task reload that sends Ctrl+r to every browser window through xdotool. In this file the
 * page base in the configuration record is read and written only under the operations lock.
 */
#include "video/stream_mode/browser_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/device_id.h"
#include "core/settings.h"
#include "core/thread_pool.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "video/webrtcpush.h"

namespace {

constexpr const char* kDisplay = ":0";
constexpr const char* kFakeUiFlag = "--use-fake-ui-for-media-stream";
constexpr const char* kOutputFile = "/tmp/chromium-stream.log";
constexpr size_t kMaxQuotedAddress = 1023;
constexpr size_t kMaxCommand = 2047;
constexpr size_t kMaxActiveUrl = 767;
constexpr size_t kMaxSwitchUrl = 511;
constexpr size_t kMaxCmdline = 2047;
// After a launch, the process list is scanned up to 25 times with 24 pauses of 200 ms between
// scans, so a browser that never shows up fails after about 4.8 s plus scan time.
constexpr int kLaunchScans = 25;
constexpr int kLaunchScanMs = 200;
constexpr int kRetryPauseS = 5;
constexpr int kRefreshCooldownS = 20;
// The stop ladder runs at most 12 passes, 250 ms apart: passes 1 to 3 send -TERM and passes 4 to
// 12 send -9, so the waits alone come to at most 3 s.
constexpr int kLadderPasses = 12;
constexpr int kLadderTermPasses = 3;
constexpr int kLadderPassMs = 250;
constexpr size_t kMaxWindowId = 31;

// Guards every launch, the external switch, the restart time, the active
// address and the page base. Never held together with another lock here.
std::mutex s_browser_ops_mutex;
// Set only after a launch was seen running, cut to 767 characters. browser_get_stream_url_info
// prefers it over scanning the processes.
std::string s_active_stream_url;
// Nonzero while an address switch runs. opencamsh then refuses, and browser_auto_restart_allowed
// answers false.
int s_browser_external_switch = 0;
// A time in now_s seconds before which automatic restarts wait; 0 means no pause.
int64_t s_browser_retry_after = 0;
// Only the supervisor thread opens the page.
int s_open_cam_enter_count = 0;
// Touched without a lock, like the enter count above, which is why only one thread may call
// opencamsh.
int s_open_cam_fail_streak = 0;

std::mutex s_refresh_cool_mutex;
int64_t s_refresh_next_allowed = 0;
std::mutex s_refresh_pool_mutex;
// Created on the first queued refresh and kept until browser_reset_for_test.
thread_pool_t* s_refresh_pool = nullptr;
std::mutex s_refresh_run_mutex;
std::mutex s_refresh_stat_mutex;
int s_refresh_cam_enter_count = 0;
int s_refresh_cam_fail_count = 0;

// Test clock; while it is null, now_s uses the real clock.
std::atomic<browser_clock_fn_t> s_clock{nullptr};

int64_t now_s()
{
    if (browser_clock_fn_t fn = s_clock.load())
        return fn();
    int64_t ms = get_current_time_millis();
    // A negative clock reading counts as 0. Otherwise milliseconds are truncated to seconds, so
    // 12345 ms gives 12.
    return ms < 0 ? 0 : ms / 1000;
}

std::string xauthority_path() { return root_path(settings().desktop_home + "/.Xauthority"); }

// The desktop session the browser and xdotool talk to, in the child's own
// environment: setenv is not safe while other threads run.
std::vector<std::string> display_env()
{
    return {std::string("DISPLAY=") + kDisplay, "XAUTHORITY=" + xauthority_path()};
}

std::string device_number()
{
    // With no device number, the page address is the bare page base.
    const char* n = mqtt_topic_pure_number();
    return n ? n : "";
}

bool is_browser_cmdline(const std::string& text)
{
    return text.find(settings().browser_process_text) != std::string::npos;
}

// Calls fn for every browser process until it returns true; true then.
bool browser_foreach_chromium(const std::function<bool(int pid, const std::string& cmdline)>& fn)
{
    DIR* d = opendir(root_path("/proc").c_str());
    if (!d)
        return false;
    bool stopped = false;
    while (dirent* e = readdir(d)) {
        // Only names starting with 1 to 9 can be process ids, which skips ".", "..", "self" and
        // every other non-process entry cheaply.
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Rejects names with trailing non-digits and values outside the int range.
        if (*end || pid <= 0 || pid > 0x7fffffff)
            continue;
        std::string cmdline;
        // Processes that exited or have an empty command line are skipped.
        if (browser_read_pid_cmdline(static_cast<int>(pid), &cmdline) != 0 || !is_browser_cmdline(cmdline))
            continue;
        if (fn(static_cast<int>(pid), cmdline)) {
            stopped = true;
            break;
        }
    }
    closedir(d);
    return stopped;
}

bool stream_browser_exists()
{
    return browser_foreach_chromium(
        [](int, const std::string& cmdline) { return browser_is_stream_chromium_cmdline(cmdline); });
}

// The first address on a browser command line, subprocesses included.
bool browser_chromium_url_cb(const std::string& cmdline, std::string* url)
{
    size_t at = cmdline.find("https://");
    if (at == std::string::npos)
        at = cmdline.find("http://");
    if (at == std::string::npos)
        return false;
    // The address ends at the first space. Command lines arrive with their NULs turned into
    // spaces, so this is where the argument ends.
    size_t end = cmdline.find(' ', at);
    *url = cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

void copy_out(const std::string& text, char* buf, size_t size)
{
    if (!buf || size == 0)
        return;
    // Cuts to size-1 bytes and always terminates the buffer: "abcdef" into a buffer of size 4
    // gives "abc".
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// The page base lives in the configuration record; written here under the
// operations lock only.
std::string page_base_locked() { return g_mqtt_cam_config_t->video_url; }

void set_page_base_locked(const std::string& url)
{
    // The record's field is a fixed array, so a longer base is cut to fit it.
    copy_out(url, g_mqtt_cam_config_t->video_url, sizeof g_mqtt_cam_config_t->video_url);
}

// A stop command with its output thrown away.
void run_quiet(const std::vector<std::string>& argv)
{
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    // Output is captured with a zero limit, so the pkill output goes nowhere.
    o.max_output = 0;
    run_command(argv, o);
}

void stop_ladder_pass(const char* signal)
{
    const std::string text = settings().browser_process_text;
    // Each pattern goes through browser_pkill_pattern, so neither the pkill itself nor the su
    // shell whose command line holds the pattern matches it. The first two kills run as this
    // process; the third runs as the desktop user.
    const std::string fake_ui = browser_pkill_pattern(text + " --use-fake-ui");
    run_quiet({"pkill", signal, "-f", fake_ui});
    run_quiet({"pkill", signal, "-f", browser_pkill_pattern(text) + ".*http"});
    run_quiet({"su", "-", settings().desktop_user, "-c",
               std::string("pkill ") + signal + " -f " + shell_quote(fake_ui) + "; pkill " + signal + " chromium"});
}

// Checks the cooldown and starts it in one hold, so that of two callers at
// once only one gets through; false while it runs. `*before` is what to put
// back when the refresh then starts nothing.
bool take_cooldown(int64_t* before)
{
    std::lock_guard<std::mutex> lk(s_refresh_cool_mutex);
    // The clock is read inside the hold, so two callers are compared in order against the same
    // stored time.
    const int64_t now = now_s();
    if (now < s_refresh_next_allowed)
        return false;
    *before = s_refresh_next_allowed;
    // Refreshed at 100, the next one is allowed from 120: a call at 119 is refused and one at 120
    // passes.
    s_refresh_next_allowed = now + kRefreshCooldownS;
    return true;
}

void give_back_cooldown(int64_t before)
{
    std::lock_guard<std::mutex> lk(s_refresh_cool_mutex);
    s_refresh_next_allowed = before;
}

void refresh_cam_worker_task(void*)
{
    // Only one reload runs at a time.
    std::lock_guard<std::mutex> run(s_refresh_run_mutex);
    int enter;
    {
        std::lock_guard<std::mutex> lk(s_refresh_stat_mutex);
        enter = ++s_refresh_cam_enter_count;
    }
    my_zlog_info("refresh_cam(async worker): start enter=%d", enter);

    command_options_t o;
    o.capture_output = true;
    o.extra_env = display_env();
    command_result_t search = run_command({"xdotool", "search", "--class", settings().browser_window_class}, o);
    // A negative status means xdotool could not be run at all, which is counted as a failed
    // refresh.
    if (search.status < 0) {
        int fails;
        {
            std::lock_guard<std::mutex> lk(s_refresh_stat_mutex);
            fails = ++s_refresh_cam_fail_count;
        }
        my_zlog_error("refresh_cam outcome=FAIL reason=popen total_fail=%d enter=%d", fails, enter);
        return;
    }

    int ok = 0, failed = 0;
    size_t pos = 0;
    const std::string& out = search.output;
    // xdotool prints one window id per line. A last line without a newline is taken whole, and
    // blank lines are skipped.
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string id = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (id.size() > kMaxWindowId)
            id.resize(kMaxWindowId);
        if (id.empty())
            continue;
        command_options_t w;
        w.extra_env = display_env();
        // Activates the window and sends Ctrl+r to reload its page. The DISPLAY and XAUTHORITY of
        // display_env reach the desktop session.
        if (run_command({"xdotool", "windowactivate", id, "key", "Ctrl+r"}, w).status == 0) {
            ok++;
        } else {
            failed++;
            my_zlog_warn("refresh_cam window command fail, window id:%s", id.c_str());
        }
    }

    // No windows at all, or any single window that failed, makes the whole refresh count as a
    // failure.
    if (ok == 0 || failed > 0) {
        int fails;
        {
            std::lock_guard<std::mutex> lk(s_refresh_stat_mutex);
            fails = ++s_refresh_cam_fail_count;
        }
        if (ok == 0)
            my_zlog_warn("refresh_cam outcome=FAIL reason=no_chromium_window total_fail=%d enter=%d", fails, enter);
        else
            my_zlog_warn("refresh_cam outcome=FAIL reason=partial success=%d fail=%d total_fail=%d enter=%d", ok,
                         failed, fails, enter);
        return;
    }
    my_zlog_info("refresh_cam outcome=OK windows=%d enter=%d", ok, enter);
}

}  // namespace

std::string browser_pkill_pattern(const std::string& literal)
{
    std::string out;
    for (size_t i = 0; i < literal.size(); i++) {
        char c = literal[i];
        bool bracket_safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
        // Only a leading letter, digit or '/' is bracketed: "chromium" becomes "[c]hromium". That
        // pattern matches "chromium", but not its own text, where 'c' is followed by ']'. A
        // leading character outside that set is not bracketed.
        if (i == 0 && bracket_safe) {
            out += '[';
            out += c;
            out += ']';
        } else if (std::strchr("\\^$.|?*+()[]{}", c)) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

int browser_read_pid_cmdline(int pid, std::string* out)
{
    std::string path = root_path("/proc/" + std::to_string(pid) + "/cmdline");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // At most 2047 bytes are read; a longer command line is cut.
    char buf[kMaxCmdline];
    size_t len = 0;
    // Reads until the buffer is full or end of file, retrying reads broken by signals.
    while (len < sizeof buf) {
        ssize_t n = read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    // An empty cmdline, as kernel threads have, counts as a failure.
    if (len == 0)
        return -1;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == '\0')
            buf[i] = ' ';
    out->assign(buf, len);
    return 0;
}

bool browser_is_stream_chromium_cmdline(const std::string& text)
{
    // Browser child processes carry --type=, so only main browser processes count.
    if (!is_browser_cmdline(text) || text.find("--type=") != std::string::npos)
        return false;
    return text.find(kFakeUiFlag) != std::string::npos || text.find("https://") != std::string::npos ||
           text.find("http://") != std::string::npos;
}

std::string browser_launch_command(const std::string& url)
{
    std::string quoted = shell_quote(url);
    // The length check comes before the command is built, so an over-long address gives an empty
    // command rather than a cut quote.
    if (quoted.size() > kMaxQuotedAddress)
        return "";
    // One shell reads this (the desktop user's login shell): every value
    // in it is one quoted word.
    std::string cmd = std::string("export DISPLAY=") + kDisplay + " XAUTHORITY=" + shell_quote(xauthority_path()) +
                      "; nohup " + shell_quote(settings().browser_command) + " " + kFakeUiFlag + " " + quoted + " >" +
                      shell_quote(root_path(kOutputFile)) + " 2>&1 &";
    if (cmd.size() > kMaxCommand)
        return "";
    return cmd;
}

int browser_launch_chromium(const std::string& url)
{
    if (url.empty())
        return -1;
    std::string cmd = browser_launch_command(url);
    if (cmd.empty()) {
        // a cut address could end inside its quoting
        my_zlog_error("browser_launch_chromium: address of %zu characters too long for the command, refused",
                      url.size());
        return -1;
    }
    my_zlog_info("browser_launch_chromium: %s", url.c_str());
    command_options_t o;
    o.extra_env = display_env();
    // The desktop user's login shell backgrounds the browser with nohup and &. The status
    // therefore says whether the shell ran, not whether the browser started, which is why the
    // process list is polled next.
    int ret = run_command({"su", "-", settings().desktop_user, "-c", cmd}, o).status;
    if (ret != 0) {
        my_zlog_error("browser_launch_chromium failed ret=%d", ret);
        return -1;
    }
    for (int i = 0; i < kLaunchScans; i++) {
        if (stream_browser_exists()) {
            s_active_stream_url = url.substr(0, kMaxActiveUrl);
            my_zlog_info("browser_launch_chromium: running");
            return 0;
        }
        if (i + 1 < kLaunchScans)
            delay_ms(kLaunchScanMs);
    }
    my_zlog_error("browser_launch_chromium: chromium not running after launch");
    return -1;
}

int opencamsh()
{
    // Counted before the lock, so calls refused during a switch count as entries too.
    my_zlog_info("opencamsh enter count:%d", ++s_open_cam_enter_count);
    int rc;
    {
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        // A refusal sets no retry pause and does not grow the fail streak.
        if (s_browser_external_switch)
            return -1;
        // The launch and its polling, up to about 5 s, run under the operations lock, so a switch
        // cannot interleave with it.
        rc = browser_launch_chromium(page_base_locked() + device_number());
    }
    if (rc == 0) {
        if (s_open_cam_fail_streak > 0)
            my_zlog_info("chromium start recovered, previous continuous fail:%d", s_open_cam_fail_streak);
        s_open_cam_fail_streak = 0;
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        s_browser_retry_after = 0;
        return 0;
    }
    s_open_cam_fail_streak++;
    {
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        // A failure at time 1000 allows automatic restarts again from 1005.
        s_browser_retry_after = now_s() + kRetryPauseS;
    }
    // The 10th, 20th and every further tenth failure in a row logs as an error; the others log as
    // warnings.
    if (s_open_cam_fail_streak >= 10 && s_open_cam_fail_streak % 10 == 0)
        my_zlog_error("chromium start fail, continuous fail:%d, enter count:%d", s_open_cam_fail_streak,
                      s_open_cam_enter_count);
    else
        my_zlog_warn("chromium start fail, continuous fail:%d, enter count:%d", s_open_cam_fail_streak,
                     s_open_cam_enter_count);
    return -1;
}

bool browser_auto_restart_allowed()
{
    int64_t now = now_s();
    std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
    return !s_browser_external_switch && now >= s_browser_retry_after;
}

void browser_begin_external_switch()
{
    std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
    s_browser_external_switch = 1;
}

void browser_end_external_switch()
{
    std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
    s_browser_external_switch = 0;
}

bool is_browser_running() { return stream_browser_exists(); }

void refresh_cam()
{
    int64_t before = 0;
    if (!take_cooldown(&before))
        return;
    // With the native push, a soft refresh keeps the cooldown. A push that is not running gives
    // the cooldown back, since nothing was refreshed.
    if (webrtcpush_should_use_mpp()) {
        if (!webrtcpush_is_running()) {
            give_back_cooldown(before);
            my_zlog_warn("refresh_cam webrtcpush: not running (wait thread_open_browser restart)");
            return;
        }
        webrtcpush_request_soft_refresh();
        my_zlog_info("refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=%ds)", kRefreshCooldownS);
        return;
    }
    bool no_pool = false, not_queued = false;
    int err = 0;
    {
        std::lock_guard<std::mutex> lk(s_refresh_pool_mutex);
        if (!s_refresh_pool)
            s_refresh_pool = thread_pool_init(1, 1);
        if (!s_refresh_pool)
            no_pool = true;
        else if (thread_pool_add_task(s_refresh_pool, refresh_cam_worker_task, nullptr) != 0)
            not_queued = true;
        // errno is read in the same hold as the failing pool call; it is only logged when a
        // failure was recorded.
        err = errno;
    }
    // A refresh that starts nothing starts no cooldown (never under the
    // pool lock: one lock of this module at a time).
    if (no_pool || not_queued)
        give_back_cooldown(before);
    if (no_pool) {
        my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_init errno=%s (未执行刷新)", strerror(err));
        return;
    }
    if (not_queued) {
        my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_add_task errno=%s (未执行刷新)", strerror(err));
        return;
    }
    my_zlog_info("refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=%ds)",
                 kRefreshCooldownS);
}

int browser_get_stream_url_info(char* buf, size_t size, bool* running)
{
    bool up = stream_browser_exists();
    if (running)
        *running = up;
    // Without a buffer, only the running state is answered. With one, the result is always 0 and
    // the buffer stays empty when no page runs.
    if (!buf || size == 0)
        return up ? 0 : -1;
    buf[0] = '\0';
    if (!up)
        return 0;
    std::string active, base;
    {
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        active = s_active_stream_url;
        base = page_base_locked();
    }
    // Order of answers: the recorded launch address, then an address found on a browser command
    // line, then page base plus device number.
    if (!active.empty()) {
        copy_out(active, buf, size);
        return 0;
    }
    std::string found;
    if (browser_foreach_chromium(
            [&](int, const std::string& cmdline) { return browser_chromium_url_cb(cmdline, &found); })) {
        copy_out(found, buf, size);
        return 0;
    }
    if (!base.empty())
        copy_out(base + device_number(), buf, size);
    return 0;
}

int browser_switch_stream_url(const char* url, char* out, size_t out_size)
{
    size_t len = url ? std::strlen(url) : 0;
    if (len == 0 || len > kMaxSwitchUrl ||
        (std::strncmp(url, "http://", 7) != 0 && std::strncmp(url, "https://", 8) != 0)) {
        my_zlog_error("browser_switch_stream_url: invalid url");
        return -1;
    }
    std::string launch = url;
    if (launch.back() == '=')
        launch += device_number();
    {
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        set_page_base_locked(url);
    }
    my_zlog_info("browser_switch_stream_url: kill old chromium, launch %s", launch.c_str());
    // Set before the old browser is stopped, so automatic restarts stay off while it dies.
    browser_begin_external_switch();

    // The ladder stops early once no stream browser is left. After 12 passes it only logs and
    // launches anyway.
    for (int pass = 1; pass <= kLadderPasses; pass++) {
        if (!stream_browser_exists())
            break;
        stop_ladder_pass(pass <= kLadderTermPasses ? "-TERM" : "-9");
        delay_ms(kLadderPassMs);
        if (pass == kLadderPasses && stream_browser_exists())
            my_zlog_warn("browser_switch_stream_url: old chromium may still be exiting, continue launch");
    }
    delay_ms(1000);

    int rc;
    {
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        rc = browser_launch_chromium(launch);
        // The switch flag is cleared in the same hold as the launch, so no restart can slip in
        // between the launch and its end.
        s_browser_external_switch = 0;
        if (rc != 0)
            s_browser_retry_after = now_s() + kRetryPauseS;
    }
    if (rc != 0)
        return -1;
    // out receives the launched address, the device number included.
    copy_out(launch, out, out_size);
    my_zlog_info("browser_switch_stream_url: ok %s", launch.c_str());
    return 0;
}

void browser_set_clock_for_test(browser_clock_fn_t fn) { s_clock.store(fn); }

void browser_reset_for_test()
{
    thread_pool_t* pool;
    {
        // The pool is detached under its lock but destroyed outside it, so no lock is held while
        // queued reloads finish.
        std::lock_guard<std::mutex> lk(s_refresh_pool_mutex);
        pool = s_refresh_pool;
        s_refresh_pool = nullptr;
    }
    if (pool)
        thread_pool_destroy(pool);
    {
        std::lock_guard<std::mutex> lk(s_browser_ops_mutex);
        s_active_stream_url.clear();
        s_browser_external_switch = 0;
        s_browser_retry_after = 0;
    }
    // Reset without a lock, like their other uses.
    s_open_cam_enter_count = 0;
    s_open_cam_fail_streak = 0;
    {
        std::lock_guard<std::mutex> lk(s_refresh_cool_mutex);
        s_refresh_next_allowed = 0;
    }
    std::lock_guard<std::mutex> lk(s_refresh_stat_mutex);
    s_refresh_cam_enter_count = 0;
    s_refresh_cam_fail_count = 0;
}
