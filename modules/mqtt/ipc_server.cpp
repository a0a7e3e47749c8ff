#include "mqtt/ipc_server.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json_depth.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/dispatcher.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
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

// Each accepted connection has until its deadline to send its document.
struct pending_conn_t {
    unique_fd fd;
    int64_t deadline_ms;
};

// At most this many connections wait for their document at once; when a
// new one comes, the oldest is dropped, so a flood of silent clients can
// delay a well-behaved one by no more than its own send.
constexpr size_t kMaxPending = 64;

// One read of what the connection sent: a document goes to the dispatcher.
void serve_ready(int fd)
{
    char buf[4096];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return;
    buf[n] = '\0';
    // 4095 bytes cannot nest deeper than cJSON's own nesting limit allows
    cJSON* doc = json_strings_hold_nul(buf, static_cast<size_t>(n)) ? nullptr : cJSON_Parse(buf);
    if (!doc) {
        my_zlog_warn("IPC 收到无效 JSON");
        return;
    }
    device_message_receive(doc);
    cJSON_Delete(doc);
}

// Takes the connections waiting on the listening socket, at most one set's
// worth per pass, so a stream of new ones never starves those already in.
void accept_pending(int listen_fd, std::vector<pending_conn_t>& pending)
{
    for (size_t taken = 0; taken < kMaxPending; taken++) {
        unique_fd conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && s_running.load()) {
                my_zlog_warn("IPC accept 失败");
                delay_ms(100);  // out of descriptors: do not spin
            }
            return;
        }
        ucred cred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        if (!peer_allowed(conn.get(), &cred)) {
            my_zlog_warn("IPC 拒绝连接: uid=%u pid=%d 不在允许的用户中", static_cast<unsigned>(cred.uid),
                         static_cast<int>(cred.pid));
            continue;
        }
        if (pending.size() >= kMaxPending)
            pending.erase(pending.begin());  // the oldest, nearest its deadline
        pending.push_back({std::move(conn), get_monotonic_millis() + s_receive_timeout_ms.load()});
    }
}

void ipc_server_thread(int listen_fd)
{
    std::vector<pending_conn_t> pending;
    std::vector<pollfd> fds;
    while (s_running.load()) {
        int64_t now = get_monotonic_millis();
        // a connection silent past its deadline is closed
        std::erase_if(pending, [now](const pending_conn_t& c) { return c.deadline_ms <= now; });
        int timeout = -1;
        fds.assign(1, pollfd{listen_fd, POLLIN, 0});
        for (const pending_conn_t& c : pending) {
            fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
            int left = static_cast<int>(c.deadline_ms - now);
            if (timeout < 0 || left < timeout)
                timeout = left;
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno != EINTR)
                delay_ms(100);
            continue;
        }
        if (!s_running.load())
            break;
        // the ready connections first, by descriptor, before accept may drop any
        std::vector<int> ready;
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents)
                ready.push_back(fds[i].fd);
        for (int fd : ready) {
            auto it = std::find_if(pending.begin(), pending.end(),
                                   [fd](const pending_conn_t& c) { return c.fd.get() == fd; });
            if (it == pending.end())
                continue;
            serve_ready(fd);
            pending.erase(it);  // served once: closed
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            break;  // shut down
        if (fds[0].revents & POLLIN)
            accept_pending(listen_fd, pending);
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

// What stands at a path, for the line that says why no socket can be made there.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a link";
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "something";
}

std::string folder_of(const std::string& path)
{
    std::string folder, name;
    split_path(path, &folder, &name);
    return folder;
}

// What helps with a failed bind, beside the system's reason.
std::string bind_hint(const std::string& path, int err)
{
    if (err == ENOENT)
        return "the folder " + folder_of(path) + " is missing: make it";
    if (err == ENOTDIR)
        return folder_of(path) + " is not a folder";
    if (err == ENAMETOOLONG)
        return "at most 107 characters";
    return "";
}

// A failed start, in the log and on standard error: what failed, the path,
// the system's reason and, where it helps, what to do about it. The start
// is fatal, and without this the run ends with only its exit status.
int start_failed(const char* what, const std::string& path, int err, const std::string& hint)
{
    std::string text = std::string(what) + ": " + path + ": " + strerror(err);
    if (!hint.empty())
        text += " (" + hint + ")";
    my_zlog_error("%s", text.c_str());
    notice_failure("ipc", text);
    return -1;
}

// Clears the socket's path for the bind. A stale socket of an earlier run
// goes, and so does any other file planted there (its name only: a link is
// removed, never what it points to), said as such. What cannot be removed
// this way, a folder, is refused: someone has to remove it. 0 or -1.
int clear_socket_path(const std::string& path)
{
    struct stat st;
    const bool foreign = lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode);
    if (unlink(path.c_str()) != 0 && errno != ENOENT && foreign)
        return start_failed("unix socket 绑定失败", path, errno,
                            std::string(kind_of(st.st_mode)) + " stands at the socket's path: remove it");
    if (foreign) {
        const std::string text = "IPC socket path " + path + " held " + kind_of(st.st_mode) + ", not a socket: removed";
        my_zlog_warn("%s", text.c_str());
        notice_failure("ipc", text);
    }
    return 0;
}

}  // namespace

int ipc_start_unix_server(const char* path_in)
{
    std::lock_guard<std::mutex> lock(s_start_mutex);
    if (s_running.load())
        return 0;
    std::string path = path_in ? std::string(path_in) : root_path(kIpcSocketPath);

    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return start_failed("unix socket 创建失败", path, errno, "");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return start_failed("unix socket 绑定失败", path, ENAMETOOLONG, bind_hint(path, ENAMETOOLONG));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (clear_socket_path(path) != 0)
        return -1;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        return start_failed("unix socket 绑定失败", path, err, bind_hint(path, err));
    }
    set_socket_group(path.c_str());
    if (chmod(path.c_str(), settings_ipc_socket_mode(settings())) != 0)
        my_zlog_warn("设置 socket 文件权限失败");
    if (listen(fd.get(), 5) != 0)
        return start_failed("unix socket 监听失败", path, errno, "");
    s_running.store(true);
    try {
        s_thread = new std::thread(ipc_server_thread, fd.get());
    } catch (const std::system_error& e) {
        s_running.store(false);
        return start_failed("unix socket 线程创建失败", path, e.code().value(), "");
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
