// The controller as a user runs it: the real executable in a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "platform/command.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// VC_BINARY_DIR comes from the build, so the test runs the controller binary that was just built.
const std::string kController = std::string(VC_BINARY_DIR) + "/vehicle-controller";

// This builds the path of the controller's daily log under the temporary root, named
// log_YYYY-MM-DD.log from the local date.
std::string today_log(const std::string& root)
{
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    snprintf(name, sizeof name, "log_%04d-%02d-%02d.log", tm_now.tm_year + 1900, tm_now.tm_mon + 1, tm_now.tm_mday);
    return root + "/home/orangepi/car/master/log/" + name;
}

std::string settings_file(const TempDir& root, const std::string& extra)
{
    // The root points the controller at the temporary directory, and a scale of 0.001 shortens its
    // start-up waits. extra must begin with its own comma, as in ",\"gpio_backend\":\"sim\"".
    std::string f = root.file("settings.json", "{\"root\":\"" + root.path() + "\",\"startup_wait_scale\":0.001" + extra + "}");
    chmod(f.c_str(), 0600);  // root's alone, as the controller requires of it
    return f;
}

}  // namespace

// The wiringpi row is fatal with -2, and a status of -2 is seen by the parent as its low eight
// bits, 254.
TEST(ControllerRun, BoardBackendWithoutLibraryExitsWith254)
{
    TempDir root;
    std::string s = settings_file(root, ",\"gpio_backend\":\"board\"");
    command_options_t o;
    o.timeout_ms = 20000;
    o.extra_env = {"VEHICLE_SETTINGS=" + s};
    command_result_t r = run_command({kController}, o);
    EXPECT_EQ(r.status, 254);

    // The log row ran before the failure, so zlog.conf exists and must hold 12 newline-ended
    // lines.
    std::string conf = read_file(root.path() + "/home/orangepi/car/master/zlog.conf");
    int lines = 0;
    for (char c : conf)
        lines += c == '\n';
    EXPECT_EQ(lines, 12);
    std::string log = read_file(today_log(root.path()));
    EXPECT_NE(log.find("[INFO] app init stage: platform_driver\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] WiringPi setup failed!\n"), std::string::npos) << log;
    // No stage 2 line proves the walk stopped at the stage 1 wiringpi row.
    EXPECT_EQ(log.find("app init stage: app"), std::string::npos) << log;
}

TEST(ControllerRun, WithoutDeviceNumberStartUpWaitsForIt)
{
    // no Deviceld.txt and no backup: the device_id row retries every second
    TempDir root;
    std::string s = settings_file(root, ",\"gpio_backend\":\"sim\"");
    // fork and exec are used because this controller is expected never to exit. _exit(127) runs
    // only if execl fails, and skips the forked test's handlers.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VEHICLE_SETTINGS", s.c_str(), 1);
        execl(kController.c_str(), kController.c_str(), "ignored-argument", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string log_path = today_log(root.path());
    bool reached = eventually([&] { return read_file(log_path).find("app init stage: app") != std::string::npos; },
                              20000);
    // give the retry loop a moment, then it must still be running
    bool ended = eventually([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 1500);
    // The child is killed and reaped before any ASSERT can return from the test, so no controller
    // is left running.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(reached);
    EXPECT_FALSE(ended);
    std::string log = read_file(log_path);
    EXPECT_LT(log.find("app init stage: platform_driver"), log.find("app init stage: app"));
    // No stage 3 or 4 line shows the walk is still held at stage 2.
    EXPECT_EQ(log.find("app init stage: device_driver"), std::string::npos);
    EXPECT_EQ(log.find("app init stage: core"), std::string::npos);
}
