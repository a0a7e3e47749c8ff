// The local IPC socket: access by peer credentials, stale files, silent clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/device_state.h"
#include "core/settings.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/handlers.h"
#include "mqtt/ipc_server.h"
#include "platform/unique_fd.h"
#include "support/support.h"

using namespace testsupport;

namespace {

std::mutex s_mu;
std::vector<int> s_vals;

class Ipc : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_t& s = settings_mutable();
        s.ipc_socket_mode = "0660";
        s.ipc_allowed_users = {"orangepi"};
        path = dir.path() + "/device_msg.sock";
        mqtt_handlers().device_walk_control = [](int, pwm_ctrl_t* c) {
            std::lock_guard<std::mutex> lock(s_mu);
            s_vals.push_back(c->val);
            return command_effect_t::moving;
        };
        s_vals.clear();
    }
    void TearDown() override
    {
        ipc_stop_unix_server();
        ipc_set_receive_timeout_for_test(2000);
        mqtt_handlers() = mqtt_handlers_t{};
    }
    // send_timeout_ms: how long a connect may wait for room in the backlog
    int connect_socket(int send_timeout_ms = 0) const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (send_timeout_ms > 0) {
            timeval tv{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    bool send_once(const std::string& text) const
    {
        int fd = connect_socket();
        if (fd < 0)
            return false;
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    // Sends from a child running as uid; 0 connected and sent, 1 the connect was refused.
    int send_as(uid_t uid, const std::string& text) const
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            memcpy(a.sun_path, path.c_str(), path.size() + 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                _exit(1);
            // a refused peer may find the connection closed before it writes
            send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    static size_t served()
    {
        std::lock_guard<std::mutex> lock(s_mu);
        return s_vals.size();
    }
    static std::string drive(int val)
    {
        return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":)" + std::to_string(val) +
               R"(},"pin_setctrl":{}}})";
    }
    static uid_t nobody()
    {
        passwd* pw = getpwnam("nobody");
        return pw ? pw->pw_uid : 65534;
    }

    TempDir dir;
    LogCapture log;
    std::string path;
};

TEST_F(Ipc, RebootRequestLikeMqtt)
{
    StubCommands stubs;
    stubs.add("sudo");
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "IPC Unix socket 服务已启动: " + path));
    EXPECT_EQ(ipc_start_unix_server(path.c_str()), 0);  // already running
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    ASSERT_TRUE(send_once(R"({"head":{"message_type":2011},"body":{}})"));
    ASSERT_TRUE(eventually([&] { return stubs.calls("sudo").size() == 1; }));
    EXPECT_EQ(stubs.calls("sudo")[0], std::vector<std::string>{"reboot"});
}

TEST_F(Ipc, OtherUsersCannotReachTheDefaultMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    EXPECT_EQ(send_as(nobody(), drive(1)), 1);
}

struct PeerCase {
    const char* name;
    std::vector<std::string> allowed;
    bool served;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class IpcPeer : public Ipc, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(IpcPeer, CredentialsDecide)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const PeerCase& c = GetParam();
    settings_mutable().ipc_socket_mode = "0666";  // the credential check alone
    settings_mutable().ipc_allowed_users = c.allowed;
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    ASSERT_EQ(send_as(nobody(), drive(5)), 0);
    ASSERT_TRUE(send_once(drive(6)));  // root is always served
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(s_mu);
        return !s_vals.empty() && s_vals.back() == 6;
    }));
    std::lock_guard<std::mutex> lock(s_mu);
    EXPECT_EQ(s_vals, (c.served ? std::vector<int>{5, 6} : std::vector<int>{6}));
    EXPECT_EQ(log.has_text("IPC 拒绝连接: uid=" + std::to_string(nobody()) + " pid="), !c.served);
}

const PeerCase kPeers[] = {
    {"NotListed", {"orangepi"}, false},
    {"NoOneListed", {}, false},
    {"Listed", {"no-such-user", "nobody"}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, IpcPeer, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands at the socket's path before the start: a stale socket of an
// earlier run goes quietly; any other file goes too, said in the log and on
// standard error.
TEST_F(Ipc, StaleSocketIsReplaced)
{
    {
        unique_fd stale(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(send_once(drive(9)));
    EXPECT_TRUE(eventually([] { return served() == 1; }));
}

TEST_F(Ipc, PlantedFileIsRemovedAndSaid)
{
    write_file(path, "planted");
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    const std::string said = "IPC socket path " + path + " held a regular file, not a socket: removed";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said + "\n");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, said));
    ASSERT_TRUE(send_once(drive(9)));
    EXPECT_TRUE(eventually([] { return served() == 1; }));
}

TEST_F(Ipc, SilentClientDoesNotStallTheSocket)
{
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    int empty = connect_socket();  // connects and goes: nothing logged
    ASSERT_GE(empty, 0);
    close(empty);
    int silent = connect_socket();  // connects and says nothing
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(send_once(drive(3)));
    EXPECT_TRUE(eventually([] { return served() == 1; }, 10000));
    close(silent);
    for (const auto& [level, text] : log.lines())
        EXPECT_TRUE(text.find("IPC") == std::string::npos || text.find("服务已启动") != std::string::npos) << text;
}

// A crowd of silent clients, more than are served at once, beside one that
// sends: it is served at once, not after the crowd's time-outs (made far
// longer than the wait here, so only serving them side by side passes).
TEST_F(Ipc, SilentCrowdDoesNotHoldUpAWorkingClient)
{
    ipc_set_receive_timeout_for_test(600000);
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    std::vector<unique_fd> crowd;
    for (int i = 0; i < 200; i++) {
        unique_fd fd(connect_socket(2000));
        if (!fd)
            break;
        crowd.push_back(std::move(fd));
    }
    EXPECT_EQ(crowd.size(), 200u);
    unique_fd working(connect_socket(2000));
    ASSERT_TRUE(working);
    const std::string text = drive(7);
    ASSERT_EQ(write(working.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(eventually([] { return served() == 1; }, 10000));
}

// A silent connection is closed when its time is up.
TEST_F(Ipc, SilentClientIsClosedAtItsDeadline)
{
    ipc_set_receive_timeout_for_test(50);
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    unique_fd silent(connect_socket(2000));
    ASSERT_TRUE(silent);
    pollfd p{silent.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);  // the server's end closed: end of file
    char c;
    EXPECT_EQ(read(silent.get(), &c, 1), 0);
    ASSERT_TRUE(send_once(drive(8)));
    EXPECT_TRUE(eventually([] { return served() == 1; }));
}

TEST_F(Ipc, InvalidJsonIsLogged)
{
    ASSERT_EQ(ipc_start_unix_server(path.c_str()), 0);
    ASSERT_TRUE(send_once("{not json"));
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_WARN, "IPC 收到无效 JSON"); }));
    ASSERT_TRUE(send_once(drive(4)));
    EXPECT_TRUE(eventually([] { return served() == 1; }));
}

// A start that fails names the path, the system's reason and what to do,
// in the log and on standard error; a later start with a good path works.
struct start_failure_t {
    const char* name;
    // makes what is in the way under the test folder; the socket's path
    std::function<std::string(const TempDir&)> arrange;
    std::function<std::string(const std::string&)> reason;  // from the path
};

void PrintTo(const start_failure_t& c, std::ostream* os) { *os << c.name; }

class IpcStartFailure : public Ipc, public ::testing::WithParamInterface<start_failure_t> {};

TEST_P(IpcStartFailure, SaysPathAndReason)
{
    const std::string bad = GetParam().arrange(dir);
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_start_unix_server(bad.c_str()), -1);
    const std::string said = "unix socket 绑定失败: " + bad + ": " + GetParam().reason(bad);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said + "\n");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, said)) << said;
    EXPECT_EQ(ipc_start_unix_server(path.c_str()), 0);  // and it still can start
}

const start_failure_t kStartFailures[] = {
    {"MissingFolder", [](const TempDir& d) { return d.path() + "/tmp/device_msg.sock"; },
     [](const std::string& p) {
         return "No such file or directory (the folder " + p.substr(0, p.rfind('/')) + " is missing: make it)";
     }},
    {"FolderAtThePath", [](const TempDir& d) { return d.sub("tmp/device_msg.sock"); },
     [](const std::string&) { return std::string("Is a directory (a folder stands at the socket's path: remove it)"); }},
    {"FileWhereTheFolderBelongs",
     [](const TempDir& d) { return d.file("tmp", "a file") + "/device_msg.sock"; },
     [](const std::string& p) { return "Not a directory (" + p.substr(0, p.rfind('/')) + " is not a folder)"; }},
    {"PathTooLong", [](const TempDir& d) { return d.path() + "/" + std::string(120, 's'); },
     [](const std::string&) { return std::string("File name too long (at most 107 characters)"); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, IpcStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
