// The controller as a user runs it: the real executable in a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "platform/command.h"
#include "support/support.h"

using namespace testsupport;

namespace {

const std::string kController = std::string(VC_BINARY_DIR) + "/vehicle-controller";

std::string today_log(const std::string& root)
{
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char name[64];
    snprintf(name, sizeof name, "log_%04d-%02d-%02d.log", tm_now.tm_year + 1900, tm_now.tm_mon + 1, tm_now.tm_mday);
    return root + "/home/orangepi/car/master/log/" + name;
}

std::string settings_file(const TempDir& root, const std::string& extra)
{
    return root.file("settings.json", "{\"root\":\"" + root.path() + "\",\"startup_wait_scale\":0" + extra + "}");
}

}  // namespace

TEST(ControllerRun, BoardBackendWithoutLibraryExitsWith254)
{
    TempDir root;
    std::string s = settings_file(root, ",\"gpio_backend\":\"board\"");
    command_options_t o;
    o.timeout_ms = 20000;
    o.extra_env = {"VEHICLE_SETTINGS=" + s};
    command_result_t r = run_command({kController}, o);
    EXPECT_EQ(r.status, 254);

    std::string conf = read_file(root.path() + "/home/orangepi/car/master/zlog.conf");
    int lines = 0;
    for (char c : conf)
        lines += c == '\n';
    EXPECT_EQ(lines, 12);
    std::string log = read_file(today_log(root.path()));
    EXPECT_NE(log.find("[INFO] app init stage: platform_driver\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] WiringPi setup failed!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("app init stage: app"), std::string::npos) << log;
}

TEST(ControllerRun, SimulationWalksEveryStageAndKeepsRunning)
{
    TempDir root;
    std::string s = settings_file(root, ",\"gpio_backend\":\"sim\"");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VEHICLE_SETTINGS", s.c_str(), 1);
        execl(kController.c_str(), kController.c_str(), "ignored-argument", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string log_path = today_log(root.path());
    bool reached = eventually([&] { return read_file(log_path).find("app init stage: runtime") != std::string::npos; },
                              20000);
    // still running: the main thread sleeps after start-up
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ASSERT_TRUE(reached);
    std::string log = read_file(log_path);
    size_t pos = 0;
    for (const char* stage : {"platform_driver", "app", "device_driver", "module_service", "runtime"}) {
        size_t at = log.find(std::string("app init stage: ") + stage, pos);
        EXPECT_NE(at, std::string::npos) << stage;
        pos = at == std::string::npos ? pos : at;
    }
    EXPECT_EQ(log.find("app init stage: core"), std::string::npos);
}
