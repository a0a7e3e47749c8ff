#include "mqtt/ipc_server.h"

#include <cjson/cJSON.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/dispatcher.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"

namespace {

std::mutex s_start_mutex;
int s_listen_fd = -1;
std::atomic<bool> s_running{false};
// Never destroyed: the process may end (a later start-up step fails)
// while the server thread runs, and a running std::thread must not be.
std::thread* s_thread = nullptr;
std::atomic<int> s_receive_timeout_ms{2000};

bool user_uid(const std::string& name, uid_t* uid, gid_t* gid)
{
    passwd pw;
    passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    *uid = pw.pw_uid;
    if (gid)
        *gid = pw.pw_gid;
    return true;
}

bool peer_allowed(int fd, ucred* cred)
{
    socklen_t len = sizeof *cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0)
        return false;
    if (cred->uid == 0 || cred->uid == geteuid())
        return true;
    for (const std::string& name : settings().ipc_allowed_users) {
        uid_t uid;
        if (user_uid(name, &uid, nullptr) && uid == cred->uid)
            return true;
    }
    return false;
}

void serve(int fd)
{
    ucred cred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    if (!peer_allowed(fd, &cred)) {
        my_zlog_warn("IPC 拒绝连接: uid=%u pid=%d 不在允许的用户中", static_cast<unsigned>(cred.uid),
                     static_cast<int>(cred.pid));
        return;
    }
    // one silent client must not hold the socket up
    int ms = s_receive_timeout_ms.load();
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    char buf[4096];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return;
    buf[n] = '\0';
    cJSON* doc = cJSON_Parse(buf);
    if (!doc) {
        my_zlog_warn("IPC 收到无效 JSON");
        return;
    }
    device_message_receive(doc);
    cJSON_Delete(doc);
}

void ipc_server_thread(int listen_fd)
{
    while (s_running.load()) {
        unique_fd conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (!s_running.load())
                break;
            if (errno == EINTR)
                continue;
            my_zlog_warn("IPC accept 失败");
            delay_ms(100);  // out of descriptors: do not spin
            continue;
        }
        serve(conn.get());
    }
}

// Lets the desktop user's programs reach a 0660 socket: its group becomes
// the primary group of the first allowed user that exists.
void set_socket_group(const char* path)
{
    for (const std::string& name : settings().ipc_allowed_users) {
        uid_t uid;
        gid_t gid;
        if (!user_uid(name, &uid, &gid))
            continue;
        if (gid != getegid() && chown(path, static_cast<uid_t>(-1), gid) != 0)
            my_zlog_warn("设置 socket 文件所属组失败: %s", strerror(errno));
        return;
    }
}

}  // namespace

int ipc_start_unix_server(const char* path_in)
{
    std::lock_guard<std::mutex> lock(s_start_mutex);
    if (s_running.load())
        return 0;
    std::string path = path_in ? std::string(path_in) : root_path(kIpcSocketPath);

    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        my_zlog_error("unix socket 创建失败");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        my_zlog_error("unix socket 绑定失败");
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        my_zlog_error("unix socket 绑定失败");
        return -1;
    }
    set_socket_group(path.c_str());
    if (chmod(path.c_str(), settings_ipc_socket_mode(settings())) != 0)
        my_zlog_warn("设置 socket 文件权限失败");
    if (listen(fd.get(), 5) != 0) {
        my_zlog_error("unix socket 监听失败");
        return -1;
    }
    s_running.store(true);
    try {
        s_thread = new std::thread(ipc_server_thread, fd.get());
    } catch (const std::system_error&) {
        my_zlog_error("unix socket 线程创建失败");
        s_running.store(false);
        return -1;
    }
    // kept for the life of the server, closed by ipc_stop_unix_server
    s_listen_fd = fd.release();
    my_zlog_info("IPC Unix socket 服务已启动: %s", path.c_str());
    return 0;
}

void ipc_stop_unix_server(void)
{
    std::lock_guard<std::mutex> lock(s_start_mutex);
    if (!s_running.load())
        return;
    s_running.store(false);
    shutdown(s_listen_fd, SHUT_RDWR);  // wakes accept
    if (s_thread) {
        s_thread->join();
        delete s_thread;
        s_thread = nullptr;
    }
    close(s_listen_fd);
    s_listen_fd = -1;
}

int init_ipc_unix_server(void) { return ipc_start_unix_server(nullptr); }

void ipc_set_receive_timeout_for_test(int ms) { s_receive_timeout_ms.store(ms); }
