// What the controller's own terminal (the journal under systemd) says when
// it cannot go on: the IPC socket, the configuration service and the broker
// are each named with their reason, once, not at every retry.
#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

// How often `line` (a whole line) stands in text.
int lines_of(const std::string& text, const std::string& line)
{
    int n = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
        if (at == 0 || text[at - 1] == '\n')
            n++;
    return n;
}

class ControllerTerminal : public Controller {
protected:
    std::string said() const { return read_file(root.path() + "/stderr.txt"); }
};

struct ipc_case_t {
    const char* name;
    // puts what is in the way into the root; the reason after the path
    std::string (*arrange)(const TempDir& root);
};

inline void PrintTo(const ipc_case_t& c, std::ostream* os) { *os << c.name; }

class ControllerIpcPath : public ControllerTerminal, public ::testing::WithParamInterface<ipc_case_t> {};

TEST_P(ControllerIpcPath, SaysThePathAndTheReasonAndEndsWith248)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    const std::string reason = GetParam().arrange(root);
    ASSERT_TRUE(start());
    EXPECT_EQ(controller.wait(kStateWaitMs), 248) << log_text();
    const std::string line = "unix socket 绑定失败: " + root.path() + "/tmp/device_msg.sock: " + reason;
    EXPECT_EQ(lines_of(said(), line), 1) << said();
    EXPECT_EQ(lines_of(said(), "IPC Unix Socket Server 启动失败 (start-up ends, exit status 248)"), 1) << said();
    EXPECT_NE(log_text().find("[ERROR] " + line + "\n"), std::string::npos) << log_text();
}

const ipc_case_t kIpcCases[] = {
    {"RootWithoutTmp",
     [](const TempDir& root) {
         std::filesystem::remove_all(root.path() + "/tmp");
         return "No such file or directory (the folder " + root.path() + "/tmp is missing: make it)";
     }},
    {"FolderAtTheSocketPath",
     [](const TempDir& root) {
         root.sub("tmp/device_msg.sock/planted");
         return std::string("Is a directory (a folder stands at the socket's path: remove it)");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ControllerIpcPath, ::testing::ValuesIn(kIpcCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTerminal, ConfigurationServiceDownIsSaidOnceWithItsHost)
{
    const int port = free_tcp_port();
    write_settings(free_tcp_port(), "https://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(start());
    EXPECT_EQ(controller.wait(kStateWaitMs), 250);
    const std::string line = "curl_easy_perform() failed: Couldn't connect to server (configuration service at 127.0.0.1:" +
                             std::to_string(port) + ")";
    EXPECT_EQ(lines_of(said(), line), 1) << said();
    EXPECT_EQ(said().find("curl_easy_perform() failed: Couldn't connect to server\n"), std::string::npos) << said();
    EXPECT_EQ(lines_of(said(), "请求mqtt服务器和video数据失败 (start-up ends, exit status 250)"), 1) << said();
    // the log keeps its three lines
    const std::string log = log_text();
    int attempts = 0;
    for (size_t at = log.find("[ERROR] curl_easy_perform() failed\n"); at != std::string::npos;
         at = log.find("[ERROR] curl_easy_perform() failed\n", at + 1))
        attempts++;
    EXPECT_EQ(attempts, 3) << log;
}

// The broker knows the user by another password: every attempt is refused
// with the same reason, which the terminal shows once.
TEST_F(ControllerTerminal, RefusedCredentialIsSaidOnce)
{
    BrokerOptions o;
    o.users = {{"qeltu", "another password"}};
    MosquittoBroker broker(o);
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(log_has("连接失败。重试次数: 3/10")) << log_text();
    const std::string refused = "MQTT 连接失败 127.0.0.1:" + std::to_string(broker.port()) + ": ";
    const std::string text = said();
    const size_t at = text.find(refused);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line, refused + "Not authorized") << text;
    EXPECT_EQ(lines_of(text, line), 1) << text;
    EXPECT_EQ(text.find(refused, at + 1), std::string::npos) << text;
    EXPECT_TRUE(controller.running());
}

}  // namespace
