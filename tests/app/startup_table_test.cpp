// The controller's own start-up table: its rows as the controller walks
// them, and what the walk makes of each row's flag, code and message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/sound_server.h"
#include "control/sensors.h"
#include "control/turret.h"
#include "core/device_id.h"
#include "core/startup.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/device_param.h"
#include "mqtt/ipc_server.h"
#include "startup_table.h"
#include "support/support.h"
#include "video/stream_mode/runtime_deps.h"

using testsupport::LogCapture;

namespace {

// This mirrors init_step_t's columns, so the expected table is written out independently of
// startup_table.cpp.
struct row_t {
    int stage;
    const char* name;
    int (*fn)(void);  // null: a wrapper of the table's own
    int fatal;
    int exit_code;
    const char* message;
};

// A null function marks a row whose wrapper is file-local in startup_table.cpp. For such rows only
// a non-null function is checked.
const row_t kRows[] = {
    {0, "log", mylog_init, 1, -1, "日志初始化失败，错误代码"},
    {1, "wiringpi", init_wiringpi, 1, -2, "WiringPi setup failed!"},
    {1, "audio_config", audio_config_init, 0, 0, "音频配置初始化失败"},
    {1, "audio", nullptr, 0, 0, "音频初始化失败"},
    {2, "device_id", device_id_file_init, 1, -3, "设备id读取失败"},
    {2, "device_topic", device_mqtt_topic_init, 1, -4, "设备id判断失败"},
    {2, "wifi_autoconfig", nullptr, 1, -5, "网络配网失败"},
    {3, "hardware_iic", hardware_iic_init, 1, -7, "硬件iic初始化失败"},
    {3, "shot_cooling", device_shot_cooling_init, 0, 0, "该设备没有冷却"},
    {4, "runtime_deps", runtime_deps_ensure, 0, 0, "运行时依赖检查/安装失败"},
    {4, "request_data", request_date, 1, -5, "请求数据失败"},
    {4, "mqtt_video", http_mqtt_video_init, 1, -6, "请求mqtt服务器和video数据失败"},
    {4, "go_deploy", nullptr, 0, 0, "Go 程序检查/部署失败"},
    {4, "ipc_unix_server", init_ipc_unix_server, 1, -8, "IPC Unix Socket Server 启动失败"},
    {4, "wifi_config_agent", nullptr, 0, 0, "WiFi配置助手UDP服务启动失败"},
    {5, "worker_threads", nullptr, 1, -7, "多线程初始化失败"},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// The rows are copied so tests can replace each fn without touching the const static table.
std::vector<init_step_t> real_rows()
{
    size_t n = 0;
    const init_step_t* rows = startup_steps(&n);
    return std::vector<init_step_t>(rows, rows + n);
}

TEST(StartupTable, Rows)
{
    const std::vector<init_step_t> rows = real_rows();
    ASSERT_EQ(rows.size(), kRowCount);
    for (size_t i = 0; i < kRowCount; i++) {
        const row_t& want = kRows[i];
        const init_step_t& got = rows[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.stage, want.stage);
        EXPECT_STREQ(got.name, want.name);
        // This is an ASSERT so that a null function stops the row before any comparison.
        ASSERT_NE(got.fn, nullptr);
        if (want.fn) {
            EXPECT_EQ(got.fn, want.fn);
        }
        EXPECT_EQ(got.fatal, want.fatal);
        EXPECT_EQ(got.exit_code, want.exit_code);
        EXPECT_STREQ(got.message, want.message);
    }
}

// The real rows, each step made to succeed except row `failing`.
std::vector<std::string> s_ran;
// This is the index of the row whose step fails.
size_t s_failing = 0;
// This is the next row's index, counted by calls to step.
size_t s_at = 0;

// step assumes init_steps_run calls rows in order, each once, starting at 0. For example, with f =
// 4 (device_id, fatal -3), calls 0 to 4 run, the fifth call returns 1, the code is -3, and s_ran
// holds 5 names.
int step()
{
    const size_t i = s_at++;
    s_ran.push_back(kRows[i].name);
    return i == s_failing ? 1 : 0;
}

TEST(StartupTable, EachRowFailing)
{
    for (size_t f = 0; f < kRowCount; f++) {
        std::vector<init_step_t> rows = real_rows();
        ASSERT_EQ(rows.size(), kRowCount);
        for (init_step_t& r : rows)
            r.fn = step;
        SCOPED_TRACE(kRows[f].name);
        // The globals are reset on every pass because step reads them.
        s_ran.clear();
        s_failing = f;
        s_at = 0;
        LogCapture log;
        const std::optional<int> code = init_steps_run(rows.data(), rows.size());
        if (kRows[f].fatal) {
            EXPECT_EQ(code, kRows[f].exit_code);
            EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, kRows[f].message));
            EXPECT_EQ(s_ran.size(), f + 1);  // nothing after it runs
        } else {
            // A non-fatal failure still leaves no exit code (nullopt), logs the message as a
            // warning, and all 16 rows run.
            EXPECT_EQ(code, std::nullopt);
            EXPECT_TRUE(log.has(LOG_LEVEL_WARN, kRows[f].message));
            EXPECT_EQ(s_ran.size(), kRowCount);
        }
    }
}

TEST(StartupTable, StageLinesOfTheWholeWalk)
{
    std::vector<init_step_t> rows = real_rows();
    for (init_step_t& r : rows)
        r.fn = [] { return 0; };
    LogCapture log;
    EXPECT_EQ(init_steps_run(rows.data(), rows.size()), std::nullopt);
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
        lines.push_back(l.second);
    // Exactly five lines for six stages means successful steps log nothing, the log row's stage 0
    // adds no line, and each stage is announced once however many rows it has.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "app init stage: platform_driver",
                         "app init stage: app",
                         "app init stage: device_driver",
                         "app init stage: module_service",
                         "app init stage: runtime",
                     }));
}

}  // namespace
