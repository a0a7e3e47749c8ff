/*
 * Drives init_steps_run with small tables of rows whose step functions add a tag to s_ran, so each
 * case can check which steps ran, in what order, and what was logged. The cases cover a failing
 * row that is warned about and passed over, a failing row that logs an error and ends the walk
 * with that row's status, messages logged word for word, and one info line at the first row of
 * each stage after stage 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/startup.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "support/support.h"

using testsupport::LogCapture;

namespace {

// Shared by every case and cleared at the start of each, so a case sees only the steps its own
// rows ran.
std::vector<std::string> s_ran;

int ok_a() { s_ran.push_back("a"); return 0; }
int ok_b() { s_ran.push_back("b"); return 0; }
int ok_c() { s_ran.push_back("c"); return 0; }
// The step's own return value (3 here, -1 below) is not what init_steps_run hands back; a stopping
// row yields the status in its own row instead.
int fails() { s_ran.push_back("fail"); return 3; }
int fails_neg() { s_ran.push_back("fail-neg"); return -1; }

}  // namespace

TEST(StartupWalk, NonFatalFailureWarnsAndGoesOn)
{
    s_ran.clear();
    LogCapture log;
    const init_step_t rows[] = {
        {0, "a", ok_a, 1, -1, "a failed"},
        {0, "f", fails, 0, 0, "音频配置初始化失败"},
        {0, "b", ok_b, 1, -2, "b failed"},
    };
    // std::nullopt means the walk reached the end; the one log line is the warning, with no stage
    // line since every row is in stage 0.
    EXPECT_EQ(init_steps_run(rows, 3), std::nullopt);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"a", "fail", "b"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "音频配置初始化失败"));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(StartupWalk, FatalFailureLogsErrorAndStops)
{
    s_ran.clear();
    LogCapture log;
    const init_step_t rows[] = {
        {0, "a", ok_a, 1, -1, "a failed"},
        {1, "f", fails_neg, 1, -2, "WiringPi setup failed!"},
        {1, "b", ok_b, 1, -3, "b failed"},
    };
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    // The stopping row's status -2 is returned; taken as an exit status it is reduced modulo 256,
    // which gives the 254 on the terminal line.
    EXPECT_EQ(init_steps_run(rows, 3), -2);
    // the terminal says that start-up ends, and with which status
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WiringPi setup failed! (start-up ends, exit status 254)\n");
    EXPECT_EQ(s_ran, (std::vector<std::string>{"a", "fail-neg"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "WiringPi setup failed!"));
    EXPECT_FALSE(log.has_text("b failed"));
}

TEST(StartupWalk, MessagesAreNotFormats)
{
    s_ran.clear();
    LogCapture log;
    // The message holds % conversions with no arguments to go with them; it must reach the log as
    // plain text.
    const init_step_t rows[] = {{0, "f", fails, 0, 0, "100% %s %d"}};
    init_steps_run(rows, 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "100% %s %d"));
}

TEST(StartupWalk, StageLinesBeforeFirstRowOfEachLaterStage)
{
    s_ran.clear();
    LogCapture log;
    // stages that repeat, and one row alone in its stage at each end
    const int stages[16] = {0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 5};
    std::vector<init_step_t> rows;
    for (int s : stages)
        rows.push_back({s, "x", ok_c, 1, -1, "x"});
    // Sixteen rows over stages 0 to 5 give five stage lines: stage 0 gets none, and a repeated
    // stage adds none.
    EXPECT_EQ(init_steps_run(rows.data(), rows.size()), std::nullopt);
    EXPECT_EQ(s_ran.size(), 16u);
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.first, LOG_LEVEL_INFO);
        lines.push_back(l.second);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "app init stage: platform_driver",
                         "app init stage: app",
                         "app init stage: device_driver",
                         "app init stage: module_service",
                         "app init stage: runtime",
                     }));
}

TEST(StartupWalk, StageNames)
{
    // Stages outside 0 to 5, on either side, map to "unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "core"}, {1, "platform_driver"}, {2, "app"}, {3, "device_driver"},
        {4, "module_service"}, {5, "runtime"}, {6, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [stage, name] : cases)
        EXPECT_STREQ(init_stage_name(stage), name) << stage;
}
