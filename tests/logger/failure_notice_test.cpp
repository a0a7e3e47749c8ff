// Failures said on standard error once per cause, again when the text changes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logger/failure_notice.h"

namespace {

// One action of a case: when clear is true only cause is passed on, to notice_cleared, and text is
// not used.
struct step_t {
    bool clear;  // notice_cleared instead of notice_failure
    const char* cause;
    const char* text;
};

struct notice_case_t {
    const char* name;
    std::vector<step_t> steps;
    // The expected standard error in full, with each notice said as its own text followed by a
    // line break.
    const char* said;  // what standard error holds afterwards
};

// Makes gtest print only the case's name when it reports a failing parameter.
void PrintTo(const notice_case_t& c, std::ostream* os) { *os << c.name; }

class FailureNotice : public ::testing::TestWithParam<notice_case_t> {};

TEST_P(FailureNotice, SaysEachCauseOnceUntilItsTextChanges)
{
    // Forgets the causes remembered by earlier cases, so a text one case already said does not
    // silence the same text in the next case.
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    for (const step_t& s : GetParam().steps) {
        if (s.clear)
            notice_cleared(s.cause);
        else
            notice_failure(s.cause, s.text);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().said);
}

// Per ChangedTextIsSaidAgain, only a cause's last text is remembered: Lookup, Lookup (silent),
// Connection refused, then Lookup is said again because it differs from the last one.
const notice_case_t kCases[] = {
    {"RetriesOfOneCauseSayItOnce",
     {{false, "broker 0", "refused: Not authorized"},
      {false, "broker 0", "refused: Not authorized"},
      {false, "broker 0", "refused: Not authorized"}},
     "refused: Not authorized\n"},
    {"ChangedTextIsSaidAgain",
     {{false, "broker 0", "a:1883: Lookup error."},
      {false, "broker 0", "a:1883: Lookup error."},
      {false, "broker 0", "a:1883: Connection refused"},
      {false, "broker 0", "a:1883: Lookup error."}},
     "a:1883: Lookup error.\na:1883: Connection refused\na:1883: Lookup error.\n"},
    {"CausesAreApart",
     {{false, "broker 0", "same text"},
      {false, "broker 1", "same text"},
      {false, "broker 0", "same text"},
      {false, "camera", "no camera"}},
     "same text\nsame text\nno camera\n"},
    {"ClearedCauseSaysTheSameTextAgain",
     {{false, "config", "down"}, {true, "config", ""}, {false, "config", "down"}, {false, "config", "down"}},
     "down\ndown\n"},
    {"ClearingAnotherCauseChangesNothing",
     {{false, "config", "down"}, {true, "camera", ""}, {false, "config", "down"}},
     "down\n"},
    {"ControlCharactersAreEscaped",
     {{false, "broker 0", "host\x1b[2J\nnext"}},
     "host\\x1b[2J\\nnext\n"},
};

// Each case's name becomes its test name, so the names must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, FailureNotice, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads that hit the same failure at once (the broker slots' network
// threads) say it once, each line whole.
TEST(FailureNoticeThreads, ConcurrentCallersSayItOnce)
{
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) {
                notice_failure("shared", "the shared cause");
                notice_failure("own " + std::to_string(t), "thread " + std::to_string(t));
            }
        });
    for (std::thread& t : threads)
        t.join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    size_t shared = 0;
    // Starts the next search at at + 1, so every occurrence is counted once.
    for (size_t at = said.find("the shared cause\n"); at != std::string::npos;
         at = said.find("the shared cause\n", at + 1))
        shared++;
    EXPECT_EQ(shared, 1u) << said;
    for (int t = 0; t < 8; t++)
        EXPECT_NE(said.find("thread " + std::to_string(t) + "\n"), std::string::npos) << said;
    // Exactly 17 + 8 × 9 = 89 bytes: the single shared line plus one line per thread, with no
    // repeats or torn pieces; thread ids 0 to 7 keep each thread line at 9 bytes.
    EXPECT_EQ(said.size(), std::string("the shared cause\n").size() + 8 * std::string("thread 0\n").size());
}

}  // namespace
