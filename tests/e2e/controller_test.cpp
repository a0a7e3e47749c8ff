// The controller program as a user runs it: a temporary root, a local
// broker, a local configuration service, a stub sudo.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/command.h"
#include "support/broker.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/support.h"
#include "support/test_ca.h"

using namespace testsupport;

namespace {

constexpr const char* kNumber = "AB020200000001";

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* bin = std::getenv("VC_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        program = std::string(bin) + "/vehicle-controller";
        install = root.sub("home/orangepi/car/master");
        root.sub("tmp");
        write_file(install + "/Deviceld.txt", std::string(kNumber) + "\n");
        root.sub("proc");
        // Never the machine's package tools, browser or process killers.
        stubs.add("sudo");
        stubs.add("apt-get");
        stubs.add("pkill");
        stubs.add("pidof", 1);
        stubs.add("kill");
        stubs.add("xdotool");
        stubs.add_script("su", "[ \"$3\" = \"-c\" ] || exit 2\nexec sh -c \"$4\"\n");
        // The browser enters itself in the root's process list and runs
        // until that entry goes (a minute at most).
        stubs.add_script("chromium-browser", "d='" + root.path() + "/proc'/$$\n"
                                             "mkdir -p \"$d\"\n"
                                             "printf '%s\\000' \"$0\" \"$@\" > \"$d/cmdline\"\n"
                                             "n=0\n"
                                             "while [ -d \"$d\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                                             "rm -rf \"$d\"\n");
    }

    void TearDown() override
    {
        controller.stop();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc", ec))
            std::filesystem::remove_all(e.path(), ec);
    }

    void write_settings(int mqtt_port, const std::string& config_url)
    {
        settings_file = root.file("settings.json",
                                  "{\n"
                                  "  \"root\": \"" + root.path() + "\",\n"
                                  "  \"gpio_backend\": \"sim\",\n"
                                  "  \"gpio_trace\": \"" + root.path() + "/gpio.jsonl\",\n"
                                  "  \"startup_wait_scale\": 0,\n"
                                  "  \"mqtt_port\": " + std::to_string(mqtt_port) + ",\n"
                                  "  \"config_base_url\": \"" + config_url + "\",\n"
                                  "  \"default_broker\": \"127.0.0.1\",\n"
                                  "  \"ca_file\": \"" + test_ca().ca_cert + "\",\n"
                                  "  \"camera_device\": \"test\",\n"
                                  "  \"microphone_device\": \"test\",\n"
                                  "  \"signaling_url\": \"ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "\"\n"
                                  "}\n");
    }

    bool start()
    {
        return controller.start({program}, {"VEHICLE_SETTINGS=" + settings_file}, root.path() + "/stderr.txt");
    }

    std::string log_text() const
    {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(install + "/log", ec))
            all += read_file(e.path());
        return all;
    }

    bool log_has(const std::string& text, int timeout_ms = 30000) const
    {
        return eventually([&] { return log_text().find(text) != std::string::npos; }, timeout_ms);
    }

    TempDir root;
    StubCommands stubs;
    std::string program, install, settings_file;
    ChildProcess controller;
};

TEST_F(Controller, RebootRequestedOverMqttAndIpc)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                             R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})"});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    EXPECT_NE(log_text().find("1:app2dev/AB020200000001,2:dev2app/AB020200000001,3:AB020200000001,"
                              "4:ser2dev/AB020200000001"),
              std::string::npos);
    // the broker list, then the stream mode
    ASSERT_EQ(config.request_count(), 2u);
    for (const HttpRequest& r : config.requests())
        EXPECT_EQ(r.target, "/device/getConfig?deviceNo=AB020200000001");
    // the 0202 set-up ran on the simulated pins
    EXPECT_NE(read_file(root.path() + "/gpio.jsonl").find(R"("op":"softPwmCreate","pin":27)"), std::string::npos);

    // The subscriptions follow the acceptance at once; a publication that
    // overtakes them is lost, so publish until one arrives.
    const std::string reboot = R"({"head":{"message_type":2011},"body":{}})";
    ASSERT_TRUE(eventually(
        [&] {
            run_status({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", "qeltu",
                        "-P", "qeltu", "-t", std::string("app2dev/") + kNumber, "-m", reboot},
                       10000);
            return eventually([&] { return !stubs.calls("sudo").empty(); }, 2000);
        },
        20000));
    EXPECT_EQ(stubs.calls("sudo")[0], std::vector<std::string>{"reboot"});
    size_t after_mqtt = stubs.calls("sudo").size();

    // the same through the local socket
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.path() + "/tmp/device_msg.sock";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, reboot.data(), reboot.size()), static_cast<ssize_t>(reboot.size()));
    close(fd);
    ASSERT_TRUE(eventually([&] { return stubs.calls("sudo").size() > after_mqtt; }));
    EXPECT_EQ(stubs.calls("sudo").back(), std::vector<std::string>{"reboot"});
    EXPECT_TRUE(controller.running());
}

// The board's push packages, at whatever versions, in the root's dpkg status.
std::string push_packages_status(const std::string& left_out = "")
{
    const char* names[] = {"gstreamer1.0-nice", "gstreamer1.0-pulseaudio", "librockchip-mpp1",
                           "gstreamer1.0-rockchip1", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                           "gstreamer1.0-plugins-bad", "libgstreamer-plugins-bad1.0-0"};
    std::string text;
    for (const char* n : names)
        if (left_out != n)
            text += std::string("Package: ") + n + "\nStatus: install ok installed\nVersion: 1.0-test\n\n";
    return text;
}

const char* kConfigAnswer = R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                            R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})";

TEST_F(Controller, WithThePushPackagesPresentTheNativePushStarts)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    root.file("var/lib/dpkg/status", push_packages_status());
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    ASSERT_TRUE(log_has("webrtcpush: starting native WebRTC push")) << log_text();
    std::string log = log_text();
    EXPECT_NE(log.find("runtime_deps: deb packages OK"), std::string::npos);
    EXPECT_NE(log.find("runtime_deps: WebRTC push ready"), std::string::npos);
    EXPECT_NE(log.find("WEBRTCPUSH: libdatachannel native push mode"), std::string::npos);
    EXPECT_EQ(log.find("runtime_deps: WebRTC stack failed"), std::string::npos);
    EXPECT_TRUE(stubs.calls("apt-get").empty());
    EXPECT_EQ(stubs.calls("pkill").front(), std::vector<std::string>{"chromium"});
    EXPECT_TRUE(controller.running());
}

TEST_F(Controller, WithAPushPackageThatCannotBeInstalledTheBrowserPageStaysOpen)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    root.file("var/lib/dpkg/status", push_packages_status("gstreamer1.0-nice") +
                                         "Package: chromium-browser\nStatus: install ok installed\n"
                                         "Version: 1:110\n\nPackage: xdotool\nStatus: install ok installed\n"
                                         "Version: 1:3\n\n");
    stubs.add("apt-get", 100);
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    const std::string page = std::string("https://localhost/live?dev=") + kNumber;
    auto browser_runs = [&] {
        for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc"))
            if (read_file(e.path().string() + "/cmdline").find(page) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(browser_runs, 60000)) << log_text();
    std::string log = log_text();
    EXPECT_NE(log.find("runtime_deps: failed to install gstreamer1.0-nice"), std::string::npos) << log;
    EXPECT_NE(log.find("runtime_deps: WebRTC stack failed, will use Chromium browser"), std::string::npos);
    EXPECT_EQ(log.find("webrtcpush: starting native WebRTC push"), std::string::npos);
    EXPECT_EQ(stubs.calls("chromium-browser").back(),
              (std::vector<std::string>{"--use-fake-ui-for-media-stream", page}));
    EXPECT_EQ(stubs.calls("su").back()[1], "orangepi");

    // the page closes: it is opened again
    ASSERT_TRUE(log_has("browser_launch_chromium: running"));
    for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc"))
        std::filesystem::remove_all(e.path());
    ASSERT_TRUE(eventually([&] { return stubs.calls("chromium-browser").size() >= 2 && browser_runs(); }, 60000))
        << log_text();
    EXPECT_TRUE(controller.running());
}

TEST_F(Controller, UnreachableConfigurationServiceEndsStartUp)
{
    write_settings(free_tcp_port(), "https://127.0.0.1:" + std::to_string(free_tcp_port()));
    ASSERT_TRUE(start());
    EXPECT_EQ(controller.wait(60000), 250);  // exit code -6
    std::string log = log_text();
    EXPECT_NE(log.find("http_mqtt_video_init failure"), std::string::npos) << log;
    EXPECT_NE(log.find("请求mqtt服务器和video数据失败"), std::string::npos);
    EXPECT_EQ(log.find("IPC Unix socket 服务已启动"), std::string::npos);
}

}  // namespace
