// The browser stream page against a fixture desktop: launches through a
// stub su and a stub browser, the process scan, the address switch with its
// stop ladder, the reload with xdotool, and the pauses on a fake clock.
#include <regex.h>

#include <thread>

#include "browser_fixture.h"
#include "logger/logger.h"

using browser_fixture::Desktop;
using browser_fixture::kNumber;
using browser_fixture::s_now;
using testsupport::eventually;

namespace {

// The flag every launch passes before the address. The stub browser's recorded argv starts with
// it, and an entry carrying it counts as the stream page in the scan below.
const std::string kFlag = "--use-fake-ui-for-media-stream";

// Tests text against the pattern as a POSIX extended regex. REG_NOSUB is used because only match
// or no match is needed, and a pattern that fails to compile is reported as a test failure.
bool regex_matches(const std::string& pattern, const std::string& text)
{
    regex_t re;
    EXPECT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0) << pattern;
    bool m = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return m;
}

using BrowserPage = Desktop;

// By the table, a command line counts as the stream page when it names chromium-browser and
// carries the flag or an http address. It does not count when it is a --type= subprocess, has
// neither, or names another browser.
TEST_F(BrowserPage, StreamProcessClasses)
{
    struct Case {
        const char* cmdline;
        bool stream;
    } cases[] = {
        {"/usr/lib/chromium-browser/chromium-browser --use-fake-ui-for-media-stream https://h/live?dev=1 ", true},
        {"chromium-browser --use-fake-ui-for-media-stream ", true},
        {"chromium-browser http://h/ ", true},
        {"chromium-browser --type=renderer --use-fake-ui-for-media-stream https://h/ ", false},
        {"chromium-browser --no-sandbox ", false},
        {"firefox --use-fake-ui-for-media-stream https://h/ ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(browser_is_stream_chromium_cmdline(c.cmdline), c.stream) << c.cmdline;

    // the marking text is a setting
    settings_mutable().browser_process_text = "/usr/lib/chromium/chromium";
    // With the marking text changed, a line containing the new text counts, and the default name
    // no longer does.
    EXPECT_TRUE(browser_is_stream_chromium_cmdline("/usr/lib/chromium/chromium https://h/ "));
    EXPECT_FALSE(browser_is_stream_chromium_cmdline("chromium-browser https://h/ "));
}

TEST_F(BrowserPage, ScanReadsTheProcessList)
{
    EXPECT_FALSE(is_browser_running());
    fake_process(4321, {"chromium-browser", "--type=gpu-process", "https://h/"});
    fake_process(77, {"sh", "-c", "sleep 5"});
    // The explicit length 27 keeps the embedded NUL: 16 characters of the name, the NUL, then 10
    // of the address. Built from the literal alone, the string would stop at the NUL.
    root_.file("proc/self/cmdline", std::string("chromium-browser\0https://h/", 27));
    root_.file("proc/0/cmdline", std::string("chromium-browser\0https://h/", 27));
    root_.sub("proc/55");  // no cmdline: a process that just ended
    // None of these count: 4321 is a GPU subprocess and 77 is no browser. The self and 0 entries
    // are passed over though their command lines would match, and 55 has no cmdline file to read.
    EXPECT_FALSE(is_browser_running());
    std::string cmdline;
    ASSERT_EQ(browser_read_pid_cmdline(4321, &cmdline), 0);
    // Arguments come back joined by single spaces with one after the last, the form the classifier
    // cases above use.
    EXPECT_EQ(cmdline, "chromium-browser --type=gpu-process https://h/ ");

    fake_process(4322, {"chromium-browser", kFlag});
    EXPECT_TRUE(is_browser_running());
}

TEST_F(BrowserPage, PkillPatternsMatchLiterallyAndNotThemselves)
{
    // The first character goes in brackets. The regex still matches chromium-browser, but the
    // pattern's own text, which holds "[c]", does not match itself.
    std::string p = browser_pkill_pattern("chromium-browser --use-fake-ui");
    EXPECT_EQ(p, "[c]hromium-browser --use-fake-ui");
    EXPECT_TRUE(regex_matches(p, "chromium-browser --use-fake-ui-for-media-stream https://h/"));
    // the shell su starts for the stop commands carries the pattern in its own command line
    EXPECT_FALSE(regex_matches(p, "-sh -c pkill -TERM -f '" + p + "'; pkill -TERM chromium"));

    // Regex specials are escaped: the dot matches only a dot, so chromiumXbin is not taken.
    std::string dotted = browser_pkill_pattern("/opt/chromium.bin");
    EXPECT_TRUE(regex_matches(dotted, "/opt/chromium.bin --x"));
    EXPECT_FALSE(regex_matches(dotted, "/opt/chromiumXbin --x"));
}

// Addresses with quotes, spaces, a newline, shell expansions and glob characters must reach the
// browser as one argv element, byte for byte. The stub records argv NUL-separated, so any split or
// expansion would show in the recorded call.
TEST_F(BrowserPage, EveryAwkwardAddressArrivesAsOneArgument)
{
    const std::string cases[] = {
        "https://h/live?dev=AB01&x=1",
        "https://h/it's",
        "https://h/a b  c",
        "https://h/x;touch pwned",
        "https://h/$(touch pwned)`touch pwned`$HOME",
        "https://h/line\nbreak",
        "https://h/\"dq\"\\back\\\\slash",
        "https://h/*?[a]~!#%{}|<>",
        "https://h/'\"'\"'",
    };
    for (const std::string& url : cases) {
        ASSERT_EQ(browser_launch_chromium(url), 0) << url;
        std::vector<std::vector<std::string>> calls = browser_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), (std::vector<std::string>{kFlag, url})) << url;
        // Ends the stub browser before the next address, so each launch starts with an empty
        // process list.
        remove_processes();
    }
    // No separator or substitution in the addresses ran as a command: neither the working
    // directory nor the root holds a file named pwned.
    EXPECT_FALSE(testsupport::file_exists("pwned"));
    EXPECT_FALSE(testsupport::file_exists(root_.path() + "/pwned"));

    // as the desktop user, with the display in the child's environment
    std::vector<std::string> su = stubs_.calls("su").back();
    // su gets exactly four arguments: the login dash, the desktop user from the settings, -c, and
    // one command string.
    ASSERT_EQ(su.size(), 4u);
    EXPECT_EQ(su[0], "-");
    EXPECT_EQ(su[1], "tester");
    EXPECT_EQ(su[2], "-c");
    // rfind at position 0 checks a prefix. The command exports the display and the X authority
    // file under the fixture root, then runs the single-quoted browser name under nohup with the
    // flag first.
    EXPECT_EQ(su[3].rfind("export DISPLAY=:0 XAUTHORITY='" + root_.path() + "/home/orangepi/.Xauthority'; nohup "
                          "'chromium-browser' --use-fake-ui-for-media-stream ",
                          0),
              0u)
        << su[3];
    // Output goes to a log under the root's tmp, and the trailing & puts the browser in the
    // background so the su shell returns.
    EXPECT_NE(su[3].find(" >'" + root_.path() + "/tmp/chromium-stream.log' 2>&1 &"), std::string::npos) << su[3];
}

TEST_F(BrowserPage, AddressTooLongForTheCommandIsRefused)
{
    // 300 quotes take 1200 characters quoted: a cut would end inside the quoting
    std::string url = "https://h/" + std::string(300, '\'');
    // An empty command is the refusal. The launch then returns -1 before any su call and logs why.
    EXPECT_TRUE(browser_launch_command(url).empty());
    EXPECT_EQ(browser_launch_chromium(url), -1);
    EXPECT_TRUE(stubs_.calls("su").empty());
    EXPECT_TRUE(log_.has_text("too long for the command, refused"));

    std::string fits = "https://h/" + std::string(1000, 'a');
    // The 1010 plain characters need no quoting and still fit, so the limit lies above this
    // command and below the one with 300 quotes.
    EXPECT_FALSE(browser_launch_command(fits).empty());
}

TEST_F(BrowserPage, OpenTheCameraPage)
{
    // opencamsh launches the configured base with the device number appended, because the base
    // ends in "=".
    ASSERT_EQ(opencamsh(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "opencamsh enter count:1"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, std::string("browser_launch_chromium: https://localhost/live?dev=") + kNumber));
    EXPECT_EQ(browser_calls().back(), (std::vector<std::string>{kFlag, std::string("https://localhost/live?dev=") + kNumber}));
    EXPECT_TRUE(is_browser_running());
    // A successful start leaves automatic restarts allowed.
    EXPECT_TRUE(browser_auto_restart_allowed());

    char buf[64];
    bool running = false;
    // With the page running, the report gives the launched address and sets running.
    EXPECT_EQ(browser_get_stream_url_info(buf, sizeof buf, &running), 0);
    EXPECT_TRUE(running);
    EXPECT_EQ(std::string(buf), std::string("https://localhost/live?dev=") + kNumber);
    char small[10];
    EXPECT_EQ(browser_get_stream_url_info(small, sizeof small, nullptr), 0);
    EXPECT_EQ(std::string(small), "https://l");
    // A null buffer is accepted and only tells whether the page runs: 0 here, -1 once the list is
    // emptied below.
    EXPECT_EQ(browser_get_stream_url_info(nullptr, 0, nullptr), 0);

    remove_processes();
    EXPECT_EQ(browser_get_stream_url_info(nullptr, 0, nullptr), -1);
    // With a buffer, the call still returns 0 after the page is gone, but it clears the text and
    // reports not running.
    EXPECT_EQ(browser_get_stream_url_info(buf, sizeof buf, &running), 0);
    EXPECT_FALSE(running);
    EXPECT_EQ(std::string(buf), "");
}

TEST_F(BrowserPage, FailedLaunchesPauseRestartsAndAreCounted)
{
    // su now exits with 1, so every launch fails before any browser runs.
    stubs_.add("su", 1);
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(opencamsh(), -1);
    // The run of failures is counted: the first nine are warnings and the tenth is logged as an
    // error.
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "browser_launch_chromium failed ret=1"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "chromium start fail, continuous fail:1, enter count:1"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "chromium start fail, continuous fail:9, enter count:9"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "chromium start fail, continuous fail:10, enter count:10"));

    // Ten failures pause automatic restarts. They are still refused 4 units later on the fake
    // clock and allowed again at 5.
    EXPECT_FALSE(browser_auto_restart_allowed());
    s_now += 4;
    EXPECT_FALSE(browser_auto_restart_allowed());
    s_now += 1;
    EXPECT_TRUE(browser_auto_restart_allowed());

    // A working su again; the next success logs the length of the run of failures it ends.
    stubs_.add_script("su", "exec sh -c \"$4\"\n");
    EXPECT_EQ(opencamsh(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "chromium start recovered, previous continuous fail:10"));
}

TEST_F(BrowserPage, BrowserThatNeverAppears)
{
    // the command works, no stream page comes up: 25 scans 200 ms apart
    settings_mutable().browser_command = "true";
    // "true" exits at once without entering the process list, so the scans never see a stream page
    // and the launch fails. The failure pauses restarts like a failed command does.
    EXPECT_EQ(opencamsh(), -1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "browser_launch_chromium: chromium not running after launch"));
    EXPECT_FALSE(browser_auto_restart_allowed());
}

TEST_F(BrowserPage, ExternalSwitchHoldsTheLoopOff)
{
    // While an external switch is under way, the restart loop stays off. opencamsh refuses without
    // running su and without counting a start failure, and ending the switch allows restarts
    // again.
    browser_begin_external_switch();
    EXPECT_FALSE(browser_auto_restart_allowed());
    EXPECT_EQ(opencamsh(), -1);
    EXPECT_TRUE(stubs_.calls("su").empty());
    EXPECT_FALSE(log_.has_text("chromium start fail"));
    browser_end_external_switch();
    EXPECT_TRUE(browser_auto_restart_allowed());
}

TEST_F(BrowserPage, AddressSwitchCases)
{
    struct Case {
        const char* url;
        std::string launched;
    } cases[] = {
        {"https://other.example/cam?dev=", std::string("https://other.example/cam?dev=") + kNumber},
        {"http://lan.example/page", "http://lan.example/page"},
    };
    // Each switch launches at once and returns the launched address in out. It stores the address
    // given, not the launched one, as the new base.
    for (const Case& c : cases) {
        char out[800];
        ASSERT_EQ(browser_switch_stream_url(c.url, out, sizeof out), 0) << c.url;
        EXPECT_EQ(std::string(out), c.launched);
        EXPECT_EQ(browser_calls().back(), (std::vector<std::string>{kFlag, c.launched}));
        EXPECT_EQ(std::string(g_mqtt_cam_config_t->video_url), c.url);
        EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "browser_switch_stream_url: kill old chromium, launch " + c.launched));
        EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "browser_switch_stream_url: ok " + c.launched));
        EXPECT_TRUE(browser_auto_restart_allowed());
        remove_processes();
    }
    // the base without "=" gets the number on the next automatic relaunch
    ASSERT_EQ(opencamsh(), 0);
    EXPECT_EQ(browser_calls().back(), (std::vector<std::string>{kFlag, std::string("http://lan.example/page") + kNumber}));
}

TEST_F(BrowserPage, RefusedAddressesChangeNothing)
{
    // 10 characters of prefix and 502 letters make 512, one more than is taken.
    std::string long_url = "https://h/" + std::string(502, 'a');
    ASSERT_EQ(long_url.size(), 512u);
    // The cases are too long, empty, a scheme other than http or https, https with one slash
    // short, and null. Each is refused with the same log line.
    const char* cases[] = {long_url.c_str(), "", "ftp://h/x", "https:/h", nullptr};
    for (const char* url : cases) {
        // Cleared each round so that every case must log its own refusal.
        log_.clear();
        EXPECT_EQ(browser_switch_stream_url(url, nullptr, 0), -1);
        EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "browser_switch_stream_url: invalid url"));
    }
    // The stored base is unchanged, and neither su nor pkill ran for any refused address.
    EXPECT_EQ(std::string(g_mqtt_cam_config_t->video_url), "https://localhost/live?dev=");
    EXPECT_TRUE(stubs_.calls("su").empty());
    EXPECT_TRUE(stubs_.calls("pkill").empty());
    // 511 characters are taken
    std::string at_limit = "https://h/" + std::string(501, 'a');
    EXPECT_EQ(browser_switch_stream_url(at_limit.c_str(), nullptr, 0), 0);
}

TEST_F(BrowserPage, StopLadderEscalatesUntilTheOldPageIsGone)
{
    // An old stream page in the list, with the flag and an address.
    fake_process(99999, {"chromium-browser", kFlag, "https://old/"});
    // the old page ignores TERM and goes with KILL
    stubs_.add_script("pkill", "[ \"$1\" = \"-9\" ] && rm -rf '" + root_.path() + "/proc/99999'\nexit 0\n");
    ASSERT_EQ(browser_switch_stream_url("https://new/?dev=", nullptr, 0), 0);

    // Each pass runs two pkill commands directly and two through su; the stub records calls in the
    // order they run.
    std::vector<std::vector<std::string>> pk = stubs_.calls("pkill");
    // passes 1-3 with TERM, pass 4 with KILL; two of each pass's four run
    // as the desktop user through su
    ASSERT_EQ(pk.size(), 16u);
    // pk[0] and pk[1] are the direct calls, by the flag pattern and by any chromium-browser
    // followed by an address; pk[2] and pk[3] come from the su command.
    EXPECT_EQ(pk[0], (std::vector<std::string>{"-TERM", "-f", "[c]hromium-browser --use-fake-ui"}));
    EXPECT_EQ(pk[1], (std::vector<std::string>{"-TERM", "-f", "[c]hromium-browser.*http"}));
    EXPECT_EQ(pk[2], (std::vector<std::string>{"-TERM", "-f", "[c]hromium-browser --use-fake-ui"}));
    EXPECT_EQ(pk[3], (std::vector<std::string>{"-TERM", "chromium"}));
    // pk[12], the first call of pass four, is the first with -9. It removes the entry, so the
    // ladder stops after that pass and no warning follows.
    EXPECT_EQ(pk[12], (std::vector<std::string>{"-9", "-f", "[c]hromium-browser --use-fake-ui"}));
    std::vector<std::vector<std::string>> su = stubs_.calls("su");
    ASSERT_EQ(su.size(), 5u);  // 4 stop passes and the launch
    EXPECT_EQ(su[0], (std::vector<std::string>{"-", "tester", "-c",
                                               "pkill -TERM -f '[c]hromium-browser --use-fake-ui'; pkill -TERM chromium"}));
    EXPECT_EQ(su[3][3], "pkill -9 -f '[c]hromium-browser --use-fake-ui'; pkill -9 chromium");
    EXPECT_FALSE(log_.has_text("may still be exiting"));
}

TEST_F(BrowserPage, SurvivingOldPageDoesNotStopTheSwitch)
{
    // The setup's pkill stub only records its calls, so the old page survives every pass.
    fake_process(99999, {"chromium-browser", kFlag, "https://old/"});
    ASSERT_EQ(browser_switch_stream_url("https://new/", nullptr, 0), 0);
    EXPECT_EQ(stubs_.calls("pkill").size(), 48u);  // 12 passes of 4
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "browser_switch_stream_url: old chromium may still be exiting, continue launch"));
    // the launch saw the old page at once; the new one comes up beside it
    ASSERT_TRUE(eventually([&] { return !browser_calls().empty(); }));
    EXPECT_EQ(browser_calls().back(), (std::vector<std::string>{kFlag, "https://new/"}));
}

TEST_F(BrowserPage, AddressReportFromTheProcessList)
{
    // a page this process did not launch: the address from the first
    // browser process that carries one, subprocesses included
    fake_process(500, {"chromium-browser", kFlag});
    // 500 carries the flag but no address. 501 is a renderer subprocess with the address among
    // other arguments, and that address is what the report returns.
    fake_process(501, {"chromium-browser", "--type=renderer", "--x", "https://seen/page?dev=9", "--y"});
    char buf[128];
    EXPECT_EQ(browser_get_stream_url_info(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(std::string(buf), "https://seen/page?dev=9");

    std::filesystem::remove_all(root_.path() + "/proc/501");
    // With no address left in the list, the report falls back to the configured base plus the
    // device number.
    EXPECT_EQ(browser_get_stream_url_info(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(std::string(buf), std::string("https://localhost/live?dev=") + kNumber);
}

class Refresh : public Desktop {
protected:
    void SetUp() override
    {
        Desktop::SetUp();
        // The stub appends the DISPLAY and XAUTHORITY it was given on each call here, showing what
        // reached its environment.
        env_file_ = root_.path() + "/xdotool.env";
        // By default there are two windows, 111 and 222, and no key command fails.
        windows("111\n222\n", "");
    }
    // xdotool: the windows it finds, and the ids whose key command fails
    void windows(const std::string& found, const std::string& failing)
    {
        // search prints the given ids and exits 1 when there are none. Any other call fails when
        // its second argument, the window id, is in the failing list.
        stubs_.add_script("xdotool", "echo \"$DISPLAY $XAUTHORITY\" >> '" + env_file_ + "'\n"
                                     "if [ \"$1\" = search ]; then printf '" + found + "'; [ -n '" + found +
                                         "' ] || exit 1; exit 0; fi\n"
                                     "case ' " + failing + " ' in *\" $2 \"*) exit 1;; esac\nexit 0\n");
    }
    std::string env_file_;
};

TEST_F(Refresh, ReloadsEveryWindowOnThePoolThread)
{
    // refresh_cam returns once the work is submitted. The reload runs on another thread, so its
    // outcome is polled.
    refresh_cam();
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO,
                         "refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=20s)"));
    ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_INFO, "refresh_cam outcome=OK windows=2 enter=1"); }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "refresh_cam(async worker): start enter=1"));
    // One search by window class, then, for each window in the order found, an activation and
    // Ctrl+r.
    EXPECT_EQ(stubs_.calls("xdotool"), (std::vector<std::vector<std::string>>{
                                           {"search", "--class", "chromium-browser"},
                                           {"windowactivate", "111", "key", "Ctrl+r"},
                                           {"windowactivate", "222", "key", "Ctrl+r"}}));
    // the display reaches the children through their environment
    std::string env = testsupport::read_file(env_file_);
    // The first line comes from the search call: display :0 and the Xauthority file under the
    // fixture root.
    EXPECT_EQ(env.substr(0, env.find('\n')), ":0 " + root_.path() + "/home/orangepi/.Xauthority");
}

TEST_F(Refresh, CooldownDropsRequestsSilently)
{
    refresh_cam();
    ASSERT_TRUE(eventually([&] { return log_.has_text("outcome=OK"); }));
    size_t lines = log_.lines().size();
    // 19 units after the accepted call is still inside the 20-unit cooldown, so the request is
    // dropped without a log line.
    s_now += 19;
    refresh_cam();
    EXPECT_EQ(log_.lines().size(), lines);
    s_now += 1;
    // At 20 the cooldown is over, and the second request runs with enter=2.
    refresh_cam();
    ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_INFO, "refresh_cam outcome=OK windows=2 enter=2"); }));
}

TEST_F(Refresh, Outcomes)
{
    struct Case {
        std::string found, failing, line;
        int level;
    } cases[] = {
        {"", "", "refresh_cam outcome=FAIL reason=no_chromium_window total_fail=1 enter=1", LOG_LEVEL_WARN},
        {"7\n", "7", "refresh_cam outcome=FAIL reason=no_chromium_window total_fail=2 enter=2", LOG_LEVEL_WARN},
        {"7\n8\n9\n", "8", "refresh_cam outcome=FAIL reason=partial success=2 fail=1 total_fail=3 enter=3",
         LOG_LEVEL_WARN},
    };
    // Each case sets the stub, refreshes, then moves the clock 20 ahead so the next case is not
    // held by the cooldown. total_fail keeps counting across cases.
    for (const Case& c : cases) {
        windows(c.found, c.failing);
        refresh_cam();
        // A single window whose key command fails counts as no window. Two of three succeeding is
        // reported as partial.
        EXPECT_TRUE(eventually([&] { return log_.has(c.level, c.line); })) << c.line;
        s_now += 20;
    }
    // The failing window also gets its own warning.
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "refresh_cam window command fail, window id:8"));
}

// The MQTT thread and the setup agent asking at the same moment: the
// cooldown lets one of them through, round after round.
TEST_F(Refresh, OfTwoCallersAtOnceOneIsAccepted)
{
    windows("", "");  // the reloads end at once
    const int rounds = 60;
    // Each round, the two threads meet at the counter: each adds one and spins until both have.
    // The two refresh_cam calls then start as close together as the scheduler allows.
    for (int r = 0; r < rounds; ++r) {
        std::atomic<int> ready{0};
        auto caller = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            refresh_cam();
        };
        std::thread a(caller), b(caller);
        a.join();
        b.join();
        // Moving the clock past the cooldown opens the next round.
        s_now += 20;
    }
    // Exactly one PENDING per round, 60 in all. A second acceptance in a round, or a round with
    // none, would change the count.
    EXPECT_EQ(log_.count("refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=20s)"),
              rounds);
}

TEST_F(Refresh, PushBetweenRunsStartsNoCooldown)
{
    // With push_ok set, each call logs that line and runs no reload. The second call is not
    // dropped, so the first started no cooldown.
    runtime_deps_set_push_ok(true);
    refresh_cam();
    refresh_cam();
    EXPECT_EQ(log_.count("refresh_cam webrtcpush: not running (wait thread_open_browser restart)"), 2);
    EXPECT_TRUE(stubs_.calls("xdotool").empty());
}

}  // namespace
