/*
 * Tests run_command and run_status by launching real shell commands and checking what the caller
 * gets back. The cases cover exit status, captured and merged output, signal deaths, launch
 * failures, quiet mode, argument passing, shell_quote, timeouts, extra environment, the starting
 * folder given by descriptor, and detached children. StubCommands from the support library
 * registers a fake program that a test can later query for every argument list it was called with.
 * Each test builds its own command_options_t, so options never carry over from one test to
 * another.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/timeutil.h"
#include "platform/command.h"
#include "platform/unique_fd.h"
#include "support/support.h"

using namespace testsupport;

TEST(Command, StatusOutputAndSignals)
{
    command_options_t cap;
    cap.capture_output = true;
    // Without merge_stderr only stdout is taken, so "err" is absent from output, and status is the
    // shell's own exit code of 3.
    command_result_t r = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, cap);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "out\n");
    // The same options are reused with merge turned on, and the expected "out\nerr\n" follows the
    // order in which the script writes its two lines.
    cap.merge_stderr = true;
    r = run_command({"sh", "-c", "echo out; echo err >&2"}, cap);
    EXPECT_EQ(r.output, "out\nerr\n");
    // The shell kills itself with SIGKILL, and a signal death is expected as 128 plus the signal
    // number, here 137.
    EXPECT_EQ(run_status({"sh", "-c", "kill -9 $$"}), 128 + 9);
    // A program that cannot be started and an empty argv both give -1, which no exit code (0 to
    // 255) and no 128+signal status can equal.
    EXPECT_EQ(run_status({"/nonexistent/program"}), -1);
    EXPECT_EQ(run_status({}), -1);
}

// A quiet command's output reaches nobody but the caller: what is not taken
// in never lands on the controller's own terminal.
struct quiet_case_t {
    const char* name;
    bool capture, merge;
    const char* output;  // what the caller gets
};

// Makes gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const quiet_case_t& c, std::ostream* os) { *os << c.name; }

class CommandQuiet : public ::testing::TestWithParam<quiet_case_t> {};

TEST_P(CommandQuiet, NothingReachesOurOutput)
{
    command_options_t o;
    o.quiet = true;
    o.capture_output = GetParam().capture;
    o.merge_stderr = GetParam().merge;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    command_result_t r = run_command({"sh", "-c", "echo out; echo err >&2; exit 4"}, o);
    // Both streams must stay empty in every case, including stderr when output is captured but not
    // merged, so anything not taken must go somewhere other than the test's own stdout and stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.output, GetParam().output);
}

const quiet_case_t kQuietCases[] = {
    {"StatusOnly", false, false, ""},
    {"OutputTakenErrorDropped", true, false, "out\n"},
    {"BothTaken", true, true, "out\nerr\n"},
};

// Uses each case's name as the instance suffix, for example
// Cases/CommandQuiet.NothingReachesOurOutput/StatusOnly.
INSTANTIATE_TEST_SUITE_P(Cases, CommandQuiet, ::testing::ValuesIn(kQuietCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Command, ArgumentsAreNeverSplitOrExpanded)
{
    StubCommands stubs;
    stubs.add("nmcli");
    // Each string would be changed by a shell: space and semicolon split words, quotes pair up,
    // $() and backticks run commands, * globs, and "" vanishes. The test passes only if the stub
    // receives all nine word for word.
    const std::vector<std::string> awkward = {"my wifi", "it's", "a\"b", "$(reboot)", "`id`", "x;y", "a\nb", "", "*"};
    std::vector<std::string> argv = {"nmcli"};
    argv.insert(argv.end(), awkward.begin(), awkward.end());
    EXPECT_EQ(run_status(argv), 0);
    auto calls = stubs.calls("nmcli");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], awkward);
}

TEST(Command, ShellQuoteKeepsOneWord)
{
    // printf prints each argument followed by "|", so a value that split in two would print two
    // bars (for example "with|space|"), and an empty value must still print a lone "|".
    const char* cases[] = {"plain", "with space", "it's", "'", "''", "$HOME", "a\"b", "x;reboot", "a\nb", ""};
    for (const char* c : cases) {
        command_options_t cap;
        cap.capture_output = true;
        command_result_t r = run_command({"sh", "-c", "printf '%s|' " + shell_quote(c)}, cap);
        EXPECT_EQ(r.output, std::string(c) + "|") << c;
    }
}

TEST(Command, TimeoutKillsTheChildAndItsChildren)
{
    command_options_t o;
    // Far below the 30 s sleeps, so the 10 s bound fails if either sleep, including the
    // backgrounded one that shares the output, kept run_command waiting.
    o.timeout_ms = 200;
    o.capture_output = true;
    int64_t t0 = get_monotonic_millis();
    command_result_t r = run_command({"sh", "-c", "sleep 30 & sleep 30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(get_monotonic_millis() - t0, 10000);
    o.capture_output = false;
    // Without capture, the timed-out child is expected to die by SIGKILL, giving 128+9.
    r = run_command({"sleep", "30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + 9);
}

TEST(Command, ExtraEnvironmentReachesOnlyTheChild)
{
    command_options_t o;
    o.capture_output = true;
    o.extra_env = {"DISPLAY=:0", "VC_TEST_X=1"};
    command_result_t r = run_command({"sh", "-c", "echo \"$DISPLAY $VC_TEST_X\""}, o);
    EXPECT_EQ(r.output, ":0 1\n");
    // The extra entries must not leak into the test process's own environment.
    EXPECT_EQ(getenv("VC_TEST_X"), nullptr);
}

// The folder given by descriptor is where the child starts, even after its
// path was moved away and a link put in its place.
TEST(Command, StartsInTheFolderOfADescriptor)
{
    TempDir dir;
    std::string work = dir.sub("work");
    // The descriptor keeps referring to the folder itself, so it still reaches that folder after
    // the rename below.
    unique_fd fd(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string other = dir.sub("other");
    ASSERT_EQ(rename(work.c_str(), (dir.path() + "/moved").c_str()), 0);
    // The old path now names a link to "other", so a child that resolved the path instead of using
    // the descriptor would create "here" in the wrong folder.
    ASSERT_EQ(symlink(other.c_str(), work.c_str()), 0);
    command_options_t o;
    o.cwd_fd = fd.get();
    EXPECT_EQ(run_command({"touch", "here"}, o).status, 0);
    EXPECT_TRUE(file_exists(dir.path() + "/moved/here"));
    EXPECT_FALSE(file_exists(other + "/here"));
}

TEST(Command, DetachedChildRunsOnItsOwn)
{
    TempDir dir;
    std::string mark = dir.path() + "/mark";
    command_options_t o;
    o.detach = true;
    // With sh -c, the word after the script becomes $0, so mark reaches touch without being pasted
    // into the script. Status 0 comes back before the file exists, which is why the check polls.
    EXPECT_EQ(run_command({"sh", "-c", "sleep 0.1; touch \"$0\"", mark}, o).status, 0);
    EXPECT_TRUE(eventually([&] { return file_exists(mark); }));
}

TEST(StubCommands, RecordsEveryCallAndAnswers)
{
    StubCommands stubs;
    // The stub is expected to exit with 1 and print "answer\n", and the recorded calls leave out
    // the program name.
    stubs.add("sudo", 1, "answer\n");
    command_options_t cap;
    cap.capture_output = true;
    command_result_t r = run_command({"sudo", "reboot"}, cap);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "answer\n");
    run_status({"sudo", "-n", "true"});
    auto calls = stubs.calls("sudo");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"reboot"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-n", "true"}));
    // A name that was never added gives an empty list rather than failing.
    EXPECT_TRUE(stubs.calls("never").empty());
}
