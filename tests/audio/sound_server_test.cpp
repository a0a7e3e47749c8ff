// The sound-server set-up: the profile block appended once, byte for byte,
// with its write errors seen; and the pactl outcomes through a stub pactl
// whose module list and load answer each case sets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "audio/sound_server.h"
#include "audio_fixture.h"
#include "logger/logger.h"

using namespace testsupport;

namespace {

// Relative to the test root, which stands in for the filesystem root.
constexpr const char* kProfile = "usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf";

class Profile : public audiotest::AudioTest {
protected:
    std::string path() const { return root.path() + "/" + kProfile; }
};

TEST_F(Profile, BlockIsTheSeventeenLinesOfTheSoundServerFormat)
{
    // Pins the block's exact length and line count, so any change to its text shows up here.
    EXPECT_EQ(kProfileBlock.size(), 361u);
    EXPECT_EQ(std::count(kProfileBlock.begin(), kProfileBlock.end(), '\n'), 17);
    // The device line keeps its %f placeholder unexpanded.
    EXPECT_NE(kProfileBlock.find("device-strings = hw:%f,0\n"), std::string_view::npos);
}

TEST_F(Profile, AppendedOnceAndThenLeftAlone)
{
    const std::string original = "[General]\nauto-profiles = yes\n";
    root.file(kProfile, original);
    EXPECT_EQ(audio_config_init(), 0);
    // The block is added after a single newline separator, with the original contents kept byte
    // for byte.
    EXPECT_EQ(read_file(path()), original + "\n" + std::string(kProfileBlock));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "未找到指定配置，正在追加到文件末尾..."));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "配置已成功追加。"));

    log.clear();
    // A second call finds the block and changes nothing: neither the file nor the log.
    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(read_file(path()), original + "\n" + std::string(kProfileBlock));
    EXPECT_TRUE(log.lines().empty());
}

// Recognition is exact: a block that differs by one character does not count, so a full second
// block is appended.
TEST_F(Profile, ChangedCopyGetsASecondOne)
{
    std::string changed(kProfileBlock);
    // "priority = 200" is 14 characters long, so only the digit 0 becomes 1.
    changed.replace(changed.find("priority = 200"), 14, "priority = 201");
    root.file(kProfile, changed);
    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(read_file(path()), changed + "\n" + std::string(kProfileBlock));
}

TEST_F(Profile, MissingFileFailsWithoutCreatingIt)
{
    ::testing::internal::CaptureStderr();
    // A missing file returns 1, and the file is not created.
    EXPECT_EQ(audio_config_init(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file_exists(path()));
    // the message names the profile file, so it cannot be taken for the settings file
    EXPECT_NE(err.find("无法打开配置文件进行读取: " + path() + ": No such file or directory"), std::string::npos)
        << err;
}

TEST_F(Profile, FullDiskIsAFailure)
{
    // a profile file that reads as zeros and cannot take a byte
    root.sub("usr/share/pulseaudio/alsa-mixer/profile-sets");
    // /dev/full reads as zeros, so the block is never found, and every write fails with ENOSPC;
    // the result is 1 with no success line.
    std::filesystem::create_symlink("/dev/full", path());
    EXPECT_EQ(audio_config_init(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "配置追加失败: No space left on device"));
    EXPECT_FALSE(log.has(LOG_LEVEL_INFO, "配置已成功追加。"));
}

// --- pactl ------------------------------------------------------------------

class Pactl : public audiotest::AudioTest {
protected:
    // `list` prints .modules; `load-module` prints .answer, exits with
    // .status and, when .then-list exists, makes that the new list.
    void SetUp() override
    {
        audiotest::AudioTest::SetUp();
        // Missing files are silent: no .modules gives an empty list, no .answer gives no output,
        // and no .status gives exit 0.
        stubs.add_script("pactl", "d=$(dirname \"$0\")\n"
                                  "if [ \"$1\" = list ]; then cat \"$d/.modules\" 2>/dev/null; exit 0; fi\n"
                                  "cat \"$d/.answer\" 2>/dev/null\n"
                                  "[ -e \"$d/.then-list\" ] && cp \"$d/.then-list\" \"$d/.modules\"\n"
                                  "exit $(cat \"$d/.status\" 2>/dev/null || echo 0)\n");
    }
    // Writes the stub's control file .<name> in the stubs directory.
    void set(const std::string& name, const std::string& text) { write_file(stubs.dir() + "/." + name, text); }
    // Keeps only the calls whose first argument is load-module, dropping the list queries.
    std::vector<std::vector<std::string>> loads() const
    {
        std::vector<std::vector<std::string>> out;
        for (auto& c : stubs.calls("pactl"))
            if (!c.empty() && c[0] == "load-module")
                out.push_back(c);
        return out;
    }
};

struct pactl_case_t {
    const char* name;
    const char* modules;   // the list before
    const char* answer;    // load-module's output
    int status;            // its exit code
    const char* then_list; // the list after a load (null: unchanged)
    // Whether exactly one load-module call is expected.
    bool loads;
    // The expected return value of the init call.
    int result;
    int level;
    // The log line expected at level; the module name and device appear in it.
    const char* line;
};

// The table pins the rules. A matching sink in the list skips the load, but one on another device
// does not. Exit 1 with "Module exists" or "already loaded", or a failure after which the list
// shows the module, all count as registered. Otherwise the output lines are joined with "; ", so
// "Connection failure:\r\n\nRefused\n" becomes "Connection failure:; Refused", with the CR and the
// blank line dropped.
const pactl_case_t kPactlCases[] = {
    {"present", "536870912\tmodule-alsa-sink\tdevice=hw:2,0\t\n", "", 0, nullptr, false, 0, LOG_LEVEL_INFO,
     "喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0)"},
    {"only another device", "536870912\tmodule-alsa-sink\tdevice=hw:1,0\t\n", "536870913\n", 0, nullptr, true, 0,
     LOG_LEVEL_INFO, "喇叭 注册成功 (module-alsa-sink device=hw:2,0), pactl: 536870913"},
    {"loaded silently", "", "", 0, nullptr, true, 0, LOG_LEVEL_INFO, "喇叭 注册成功 (module-alsa-sink device=hw:2,0)"},
    {"module exists", "", "Failure: Module exists\n", 1, nullptr, true, 0, LOG_LEVEL_INFO,
     "喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0): Failure: Module exists"},
    {"already loaded", "", "Module already loaded\n", 1, nullptr, true, 0, LOG_LEVEL_INFO,
     "喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0): Module already loaded"},
    {"present after a failure", "", "Failure: Module initialization failed\n", 1,
     "7\tmodule-alsa-sink\tdevice=hw:2,0\n", true, 0, LOG_LEVEL_INFO,
     "喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0): Failure: Module initialization failed"},
    {"present after a silent failure", "", "", 1, "7\tmodule-alsa-sink\tdevice=hw:2,0\n", true, 0, LOG_LEVEL_INFO,
     "喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0)"},
    {"failure with lines", "", "Connection failure:\r\n\nRefused\n", 1, nullptr, true, -1, LOG_LEVEL_WARN,
     "喇叭 注册失败 (module-alsa-sink device=hw:2,0): exit=1, pactl: Connection failure:; Refused"},
    {"failure without output", "", "", 3, nullptr, true, -1, LOG_LEVEL_WARN,
     "喇叭 注册失败 (module-alsa-sink device=hw:2,0): exit=3, pactl 无输出"},
};

TEST_F(Pactl, SinkOutcomes)
{
    for (const pactl_case_t& c : kPactlCases) {
        SCOPED_TRACE(c.name);
        set("modules", c.modules);
        set("answer", c.answer);
        set("status", std::to_string(c.status));
        // Removed in every case, so a list left by an earlier case is not swapped in.
        std::remove((stubs.dir() + "/.then-list").c_str());
        if (c.then_list)
            set("then-list", c.then_list);
        // Clears the call record so loads() and calls()[0] see only this case.
        std::remove((stubs.dir() + "/.pactl.calls").c_str());
        log.clear();

        EXPECT_EQ(audio_wheat_init(), c.result);
        EXPECT_TRUE(log.has(c.level, c.line)) << (log.lines().empty() ? "" : log.lines().back().second);
        auto l = loads();
        ASSERT_EQ(l.size(), c.loads ? 1u : 0u);
        if (c.loads) {
            EXPECT_EQ(l[0], (std::vector<std::string>{"load-module", "module-alsa-sink", "device=hw:2,0"}));
        }
        // Every case, including the one that skips, starts with the short module list query.
        EXPECT_EQ(stubs.calls("pactl")[0], (std::vector<std::string>{"list", "modules", "short"}));
    }
}

TEST_F(Pactl, LongOutputIsCutToOneLine)
{
    set("answer", std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n");
    set("status", "1");
    // The source side uses the other device label and module-alsa-source.
    EXPECT_EQ(audio_speaker_init(), -1);
    std::string expect = "麦 注册失败 (module-alsa-source device=hw:2,0): exit=1, pactl: ";
    std::string joined = std::string(255, 'a') + "; " + std::string(45, 'a') + "; " + std::string(255, 'b');
    joined.resize(511);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, expect + joined));
}

TEST_F(Pactl, StepRegistersBothSidesAndAlwaysSucceeds)
{
    set("status", "1");
    // Both loads fail with exit 1, yet the step returns 0 and registers both sides, sink first.
    EXPECT_EQ(audio_init(), 0);
    auto l = loads();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0][1], "module-alsa-sink");
    EXPECT_EQ(l[1][1], "module-alsa-source");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "麦 注册失败 (module-alsa-source device=hw:2,0): exit=1, pactl 无输出"));
}

// Message 5 from a second client, 50 a second: the caller is back at once
// while pactl hangs, and the requests that came meanwhile are answered by
// one more registration of both sides, not one each.
TEST_F(Pactl, RequestsWaitOffTheCallersThreadAndABurstRegistersOnce)
{
    const std::string go = root.path() + "/go";
    // Replaces pactl with a script that blocks until the go file exists.
    stubs.add_script("pactl", "while [ ! -e '" + go + "' ]; do sleep 0.02; done\n");
    audio_devices_register_request();
    // The first request starts a registration whose first pactl call, the list query, hangs.
    ASSERT_TRUE(eventually([&] { return stubs.calls("pactl").size() == 1; }));
    // None of these calls may run pactl on this thread; each returns at once.
    for (int i = 0; i < 250; i++)
        audio_devices_register_request();
    // Still one call: the burst is only recorded while the first registration hangs.
    EXPECT_EQ(stubs.calls("pactl").size(), 1u);
    write_file(go, "");
    // Releases the hanging pactl and waits for all queued registration work to finish.
    sound_jobs_drain_for_test();
    // each registration: the list and the load, for the sink and the source
    auto calls = stubs.calls("pactl");
    // 8 calls = 2 registrations × (list and load for the sink, then list and load for the source):
    // the one in flight, and one for the whole burst of 250.
    ASSERT_EQ(calls.size(), 8u);
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i], (std::vector<std::string>{"list", "modules", "short"}));
        // Loads sit at odd indices; i=0 and i=4 are followed by the sink, i=2 and i=6 by the
        // source.
        EXPECT_EQ(calls[i + 1][1], i % 4 == 0 ? "module-alsa-sink" : "module-alsa-source");
    }
    // Stops the background worker so it does not outlive the fixture.
    sound_jobs_stop_for_test();
}

TEST_F(Pactl, MissingPactlIsReported)
{
    // Kept to be restored right after the call, before any assertion.
    const std::string old = std::getenv("PATH");
    std::string empty = root.sub("empty-bin");
    setenv("PATH", empty.c_str(), 1);
    // The PATH holds only an empty folder, so running pactl fails with ENOENT.
    int rc = pulse_load_alsa_module("module-alsa-sink", "喇叭");
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "喇叭 注册失败: 无法执行 pactl (No such file or directory)"));
    // The existence check reports false when pactl cannot be run.
    EXPECT_FALSE(pulse_module_exists("module-alsa-sink"));
}

}  // namespace
