#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/gpio.h"
#include "support/support.h"

using namespace testsupport;

TEST(Settings, ParseCases)
{
    struct Case {
        std::string json;
        bool ok;
        const char* root;
        const char* backend;
        double scale;
    } cases[] = {
        {"{}", true, "", nullptr, 1.0},
        {R"({"root":"/tmp/x","gpio_backend":"sim","startup_wait_scale":0.1})", true, "/tmp/x", "sim", 0.1},
        {R"({"gpio_backend":"board"})", true, "", "board", 1.0},
        // a misspelt key would leave the built-in value in place unseen
        {R"({"unknown_key":5})", false, "", nullptr, 1.0},
        {R"({"rot":"/tmp/x"})", false, "", nullptr, 1.0},
        {R"({"root":"/tmp/x","root":"/tmp/y"})", false, "", nullptr, 1.0},
        {R"({"root":null})", false, "", nullptr, 1.0},
        {R"({"root":"/tmp/x"} {"root":"/tmp/y"})", false, "", nullptr, 1.0},
        {R"({"gpio_backend":"gpu"})", false, "", nullptr, 1.0},
        {R"({"root":5})", false, "", nullptr, 1.0},
        {R"({"startup_wait_scale":-1})", false, "", nullptr, 1.0},
        {R"({"startup_wait_scale":"fast"})", false, "", nullptr, 1.0},
        // the factor shortens the waits; a larger one stretched them to
        // days, or overflowed into 10 ms waits
        {R"({"startup_wait_scale":0})", true, "", nullptr, 0.0},
        {R"({"startup_wait_scale":1})", true, "", nullptr, 1.0},
        {R"({"startup_wait_scale":1.5})", false, "", nullptr, 1.0},
        {R"({"startup_wait_scale":1e12})", false, "", nullptr, 1.0},
        {R"({"startup_wait_scale":1e20})", false, "", nullptr, 1.0},
        {R"({"startup_wait_scale":1e400})", false, "", nullptr, 1.0},
        // an escaped NUL would cut the string there, as a NUL byte would
        {R"({"root":"/tmp/x\u0000/y"})", false, "", nullptr, 1.0},
        {R"({"root\u0000":"/tmp/x"})", false, "", nullptr, 1.0},
        {R"({"root":"/tmp/x","gpio_backend":"sim\u0000board"})", false, "", nullptr, 1.0},
        {std::string("{\"root\":\"/tmp/x\0/y\"}", 20), false, "", nullptr, 1.0},
        // an escaped backslash before "u0000" is text
        {R"({"root":"/tmp/x\\u0000"})", true, "/tmp/x\\u0000", nullptr, 1.0},
        {"[1,2]", false, "", nullptr, 1.0},
        {"{", false, "", nullptr, 1.0},
        {"", false, "", nullptr, 1.0},
    };
    for (const Case& c : cases) {
        settings_t s = settings_builtin();
        s.root = "unchanged";
        std::string err;
        bool ok = settings_parse(c.json, &s, &err);
        EXPECT_EQ(ok, c.ok) << c.json;
        if (!ok) {
            EXPECT_FALSE(err.empty()) << c.json;
            EXPECT_EQ(s.root, "unchanged") << c.json;
            continue;
        }
        EXPECT_EQ(s.root, c.root) << c.json;
        EXPECT_EQ(s.gpio_backend, c.backend ? c.backend : settings_builtin().gpio_backend) << c.json;
        EXPECT_DOUBLE_EQ(s.startup_wait_scale, c.scale) << c.json;
    }
}

TEST(Settings, BuiltInBackendFollowsTheBuild)
{
    EXPECT_EQ(settings_builtin().gpio_backend, gpio::board_backend_built() ? "board" : "sim");
}

TEST(Settings, LoadAppliesRootAndBackend)
{
    TempDir dir;
    std::string f = dir.file("s.json", R"({"root":")" + dir.path() + R"(","gpio_backend":"sim"})");
    EXPECT_EQ(settings_load(f), 0);
    EXPECT_EQ(settings().root, dir.path());
    EXPECT_EQ(root_path("/dev/ttyUSB0"), dir.path() + "/dev/ttyUSB0");
    EXPECT_EQ(gpio::backend(), gpio::Backend::Sim);
    settings_apply(settings_builtin());
}

// Only the file at the default place may be missing (built-in values); a
// file named by VEHICLE_SETTINGS that is not there is a typo, and refused:
// the built-in values would be the board's real paths and services.
TEST(Settings, MissingFileKeepsBuiltInsOnlyAtTheDefaultPlace)
{
    TempDir dir;
    const std::string default_place = dir.path() + "/etc/vehicle-controller/settings.json";
    settings_set_default_path_for_test(default_place);
    struct Case {
        const char* name;
        std::string env;  // VEHICLE_SETTINGS, "": unset
        int result;
        std::string line;
    } cases[] = {
        {"DefaultPlace", "", 0, "settings file " + default_place + " not found; built-in values used"},
        {"NamedDefaultPlace", default_place, 0,
         "settings file " + default_place + " not found; built-in values used"},
        {"MisspeltName", "/nonexistent/vc-settngs.json", -1,
         "[ERROR] settings file /nonexistent/vc-settngs.json refused: not found; the controller stops (exit status 78)"},
        {"MissingFolder", dir.path() + "/etc/vehicle/settings.json", -1,
         "[ERROR] settings file " + dir.path() + "/etc/vehicle/settings.json refused: not found; the controller "
         "stops (exit status 78)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_mutable().root = "unchanged";
        // a refusal's line goes to the log under the root in force: none here
        fileroot_set(dir.path());
        if (!c.env.empty())
            setenv("VEHICLE_SETTINGS", c.env.c_str(), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(settings_load(), c.result);
        const std::string err = ::testing::internal::GetCapturedStderr();
        unsetenv("VEHICLE_SETTINGS");
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(settings().root, c.result == 0 ? "" : "unchanged");
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(settings().startup_wait_scale, 1.0);
        }
    }
    settings_set_default_path_for_test("");
    settings_mutable() = settings_builtin();
    // and the built-in values' warning reaches the log once that opens
    fileroot_set(dir.path());
    ASSERT_EQ(mylog_init(), 0);
    my_log_close();
    const std::string log = read_file(logger_detail::log_file_path());
    EXPECT_NE(log.find("[WARN] settings file " + default_place + " not found; built-in values used"), std::string::npos)
        << log;
    fileroot_set("");
}

TEST(Settings, RefusedFileIsLoggedAndNothingOfItApplied)
{
    struct Case {
        const char* text;
        const char* reason;
        bool install;  // the install folder is there: the line reaches the log
    } cases[] = {
        {"{\"root\": \"/tmp/evil\",\n", "not JSON (at line 2)", true},
        {R"({"root": "/tmp/evil", "mqtt_port": "1883"})", "\"mqtt_port\" must be a whole number", true},
        // nothing is made for the line where no install folder is
        {"[]", "not a JSON object", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.install)
            dir.sub("home/orangepi/car/master");
        std::string f = dir.file("s.json", c.text);
        // the process stops on it before its own root is known: the line goes
        // to the log under the root in force, the board's
        fileroot_set(dir.path());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(settings_load(f), -1) << c.text;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fileroot_get(), dir.path()) << c.text;
        fileroot_set("");
        const std::string line = "settings file " + f + " refused: " + c.reason + "; the controller stops (exit status 78)\n";
        EXPECT_NE(err.find("[ERROR] " + line), std::string::npos) << err;
        if (!c.install) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/home")) << c.text;
            continue;
        }
        std::string log;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/home/orangepi/car/master/log", ec))
            log += read_file(e.path());
        EXPECT_NE(log.find("[ERROR] " + line), std::string::npos) << log;
    }
}

TEST(Settings, EnvironmentNamesTheFile)
{
    TempDir dir;
    std::string f = dir.file("s.json", R"({"startup_wait_scale":0.25})");
    setenv("VEHICLE_SETTINGS", f.c_str(), 1);
    EXPECT_EQ(settings_load(), 0);
    unsetenv("VEHICLE_SETTINGS");
    EXPECT_DOUBLE_EQ(settings().startup_wait_scale, 0.25);
    settings_mutable() = settings_builtin();
    // unset or empty: root's place
    setenv("VEHICLE_SETTINGS", "", 1);
    EXPECT_STREQ(settings_path(), "/etc/vehicle-controller/settings.json");
    unsetenv("VEHICLE_SETTINGS");
    EXPECT_STREQ(settings_path(), "/etc/vehicle-controller/settings.json");
}
