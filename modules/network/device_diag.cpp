/*
 * Serves the maintenance commands that the UDP setup agent hands on: a hardware self-check,
 * browser refresh and reopen, stream-URL query and switch, and a password-gated log fetch. Each
 * handler builds a JSON reply and sends it through the agent's socket to the sender. A log fetch
 * answers over UDP with a TCP port and a file list. A detached thread then listens on that port
 * for the same address and serves each requested name as an 8-byte big-endian length followed by
 * the file's bytes. The waiting transfer, the count of running transfers and the wrong-password
 * records per address are shared behind mutexes and atomics.
 */
#include "network/device_diag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/json_ptr.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "network/agent_link.h"
#include "network/network_links.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/unique_fd.h"

namespace {

// Log transfers started and not yet ended; a new fetch is refused while this is above zero, and
// the transfer thread decrements it on each of its exits.
std::atomic<int> s_transfers{0};
// How long a transfer waits for its connection; it is also the receive timeout for each name byte.
// Tests may change it.
std::atomic<int> s_transfer_timeout_ms{kLogTransferIdleMs};
// Longest a send may wait without the client acknowledging at least another piece.
std::atomic<int> s_write_deadline_ms{kLogWriteDeadlineMs};
// Clock for the wrong-password records; tests can replace it.
std::atomic<int64_t (*)()> s_guess_clock{get_monotonic_millis};

// A new reply object whose "cmd" field names the answer; the json_ptr owns it.
json_ptr reply_of(const char* cmd)
{
    json_ptr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    return r;
}

// One self-check result as reported: found or not, a display name and a detail message.
struct probe_t {
    bool detected;
    std::string name;
    std::string message;
};

// Adds p under key as an object with "detected", "name" and "message".
void add_probe(cJSON* reply, const char* key, const probe_t& p)
{
    cJSON* o = cJSON_AddObjectToObject(reply, key);
    cJSON_AddBoolToObject(o, "detected", p.detected);
    cJSON_AddStringToObject(o, "name", p.name.c_str());
    cJSON_AddStringToObject(o, "message", p.message.c_str());
}

// Accepts only "video" followed by one or more digits and nothing else, such as "video0" or
// "video12"; "video", "videoX" and names holding "dec0" or "enc0" are refused.
bool video_node_name(const char* n)
{
    if (strncmp(n, "video", 5) != 0 || strstr(n, "dec0") || strstr(n, "enc0") || strlen(n) < 6)
        return false;
    for (const char* p = n + 5; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Reports the first video node that opens read-write without blocking. The node is closed at once,
// so the probe shows only that it can be opened, and directory order decides which node is named.
probe_t probe_camera()
{
    unique_fd dev(open(root_path("/dev").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fdopendir takes over the released descriptor, which closedir then closes.
    DIR* d = dev ? fdopendir(dev.release()) : nullptr;
    if (!d)
        return {false, "未知", "无法打开 /dev"};
    probe_t found{false, "未检测到", "无可用 /dev/video* 设备"};
    while (dirent* e = readdir(d)) {
        if (!video_node_name(e->d_name))
            continue;
        // Opened relative to the listed directory's fd, so the name is resolved inside that same
        // /dev.
        int fd = openat(dirfd(d), e->d_name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        close(fd);
        found = {true, "USB Camera", std::string("/dev/") + e->d_name};
        break;
    }
    closedir(d);
    return found;
}

// The first line of `program -l` that holds "card" and one of `marks`.
probe_t probe_sound(const char* program, std::initializer_list<const char*> marks, const probe_t& found_name,
                    const probe_t& none, const probe_t& unavailable)
{
    // Runs "program -l" with its output captured, quietly and with a 10 s limit; a negative status
    // means it could not run, which gives the unavailable result.
    command_options_t o;
    o.capture_output = true;
    o.quiet = true;  // "arecord -l 2>/dev/null"
    o.timeout_ms = 10000;
    command_result_t r = run_command({program, "-l"}, o);
    if (r.status < 0)
        return unavailable;
    // Walks the output line by line; a last line with no newline is still checked, because nl
    // falls back to the output's end.
    size_t pos = 0;
    while (pos < r.output.size()) {
        size_t nl = r.output.find('\n', pos);
        if (nl == std::string::npos)
            nl = r.output.size();
        std::string line = r.output.substr(pos, nl - pos);
        pos = nl + 1;
        // Lines without "card" are skipped. In a line with a mark, the message starts at "card"
        // and keeps at most 127 characters, and only the name of found_name is used.
        size_t card = line.find("card");
        if (card == std::string::npos)
            continue;
        for (const char* m : marks)
            if (line.find(m) != std::string::npos)
                return {true, found_name.name, line.substr(card, 127)};
    }
    // No matching line, empty output included.
    return none;
}

bool browser_running()
{
    // False when the video ops have no browser check.
    auto fn = network_video_ops().is_browser_running;
    return fn && fn();
}

std::string browser_url(bool* running)
{
    // Starts empty, so with no URL op the result is "" and *running stays false.
    char buf[512] = "";
    *running = false;
    if (auto fn = network_video_ops().browser_get_stream_url_info)
        fn(buf, sizeof buf, running);
    return buf;
}

// --- log fetch ---

// A transfer until its phone connects. A second fetch from that phone (its
// answer was lost) is answered with the port that listens, and gives the
// transfer its whole wait again.
struct listening_t {
    // The address that asked through the agent; only it may connect.
    in_addr peer;
    // The port that listens; a repeat fetch counts as a retry only for this same port.
    int port;
    int64_t deadline;  // monotonic; guarded by s_listening_mutex
};
// Guards s_listening and every listening_t deadline.
std::mutex s_listening_mutex;
// Empty while no transfer waits, and cleared again once its phone connects or its wait ends.
std::shared_ptr<listening_t> s_listening;  // the one that waits for its connection, if any

// What the transfer thread owns: the listening socket and its wait record, which s_listening also
// points at while waiting.
struct transfer_t {
    unique_fd listener;
    std::shared_ptr<listening_t> wait;
};

// The transfer no longer waits for a connection (under the mutex).
void stop_listening_locked(const std::shared_ptr<listening_t>& w)
{
    // Clears s_listening only while it is still w, so an ending transfer never drops another
    // transfer's record.
    if (s_listening == w)
        s_listening.reset();
}

// Size of each file read, and the acknowledged progress that restarts the write deadline.
constexpr size_t kPiece = 64 * 1024;

// How far the client has got with one file. What the local send buffer
// takes is no sign of it (the buffer grows while the client reads nothing),
// so progress is what the client has acknowledged.
struct stall_t {
    uint64_t handed = 0;   // bytes given to the socket
    bool waiting = false;  // a send waits; since then:
    int64_t since = 0;     // monotonic
    // Bytes acknowledged when the current wait began.
    uint64_t taken_then = 0;
};

// Acknowledged bytes are the handed bytes minus what SIOCOUTQ reports as still unacknowledged,
// never below zero; for example, handed 200000 with 70000 unacknowledged gives 130000. If the
// ioctl fails or gives a negative count, all handed bytes count as taken.
uint64_t bytes_taken(int fd, uint64_t handed)
{
    int unacked = 0;
    if (ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked < 0)
        return handed;
    return handed - std::min<uint64_t>(handed, static_cast<uint64_t>(unacked));
}

// Whole, or false: a peer that takes less than a piece for the write
// deadline (it stopped reading) ends the transfer, so the port is not held
// for long.
bool send_all(int fd, const char* data, size_t len, stall_t& st)
{
    while (len > 0) {
        // Non-blocking, and without SIGPIPE, so a closed peer comes back as an error rather than a
        // signal.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            st.handed += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes or any error other than would-block ends the transfer.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        const int64_t now = get_monotonic_millis();
        const uint64_t taken = bytes_taken(fd, st.handed);
        // The deadline starts at the first would-block and restarts whenever the client has
        // acknowledged another full piece since; for example, with taken_then at 100 KiB it
        // restarts once taken reaches 164 KiB.
        if (!st.waiting || taken >= st.taken_then + kPiece) {
            st.waiting = true;
            st.since = now;
            st.taken_then = taken;
        }
        // The deadline is read on each round, so a test change applies to a running send.
        const int64_t left = st.since + s_write_deadline_ms.load() - now;
        if (left <= 0) {
            my_zlog_warn("设备调试: TCP 发送 %d ms 未完成，客户端未读取，关闭连接", s_write_deadline_ms.load());
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits for room for at most the time left; a timeout or EINTR loops back to try send
        // again.
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// Writes len as 8 bytes, most significant first; for example, 1000 goes out as 00 00 00 00 00 00
// 03 E8.
bool send_length(int fd, uint64_t len, stall_t& st)
{
    unsigned char b[8];
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    return send_all(fd, reinterpret_cast<char*>(b), sizeof b, st);
}

// The log folder, never through a link (the folder and the install folder
// above it belong to the desktop user): a link at its place is refused with
// a warning, so nothing outside it is ever served.
unique_fd open_log_folder()
{
    folder_open_t dir = open_folder(root_path(kDiagLogDir));
    // Only link and not_regular refusals are logged; other failures, such as a missing folder,
    // quietly give an empty fd.
    if (!dir && (dir.refusal == refusal_t::link || dir.refusal == refusal_t::not_regular))
        my_zlog_warn("设备调试: %s (or a folder above it) is %s, not used", root_path(kDiagLogDir).c_str(),
                     refusal_text(dir.refusal));
    return std::move(dir.fd);
}

// Serves one request; false ends the connection.
bool serve_log_request(int conn, int dirfd, const std::string& name)
{
    const std::string dir = root_path(kDiagLogDir);
    stall_t progress;
    // A bad name is answered with length 0, and the connection stays open for the next name.
    if (!device_diag_log_name_ok(name)) {
        my_zlog_error("设备调试: 非法文件名请求 '%s'", name.c_str());
        return send_length(conn, 0, progress);
    }
    folder_open_t f;
    if (dirfd >= 0)
        f = open_in_folder(dirfd, name.c_str(), O_RDONLY, 0, true);
    struct stat st;
    // With no folder fd, f stays empty and takes this path. A failed open or fstat is also
    // answered with length 0, the same answer an empty file gets.
    if (!f || fstat(f.fd.get(), &st) != 0) {
        if (f.refusal == refusal_t::link || f.refusal == refusal_t::not_regular || f.refusal == refusal_t::hard_link)
            my_zlog_warn("设备调试: %s is %s, not served", (dir + "/" + name).c_str(), refusal_text(f.refusal));
        my_zlog_error("设备调试: 日志文件不存在 %s", (dir + "/" + name).c_str());
        return send_length(conn, 0, progress);
    }
    unique_fd fd = std::move(f.fd);
    // The length is fixed by fstat before sending, and exactly that many bytes follow.
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    if (!send_length(conn, length, progress))
        return false;
    std::unique_ptr<char[]> buf(new char[kPiece]);
    uint64_t left = length;
    while (left > 0) {
        // Never reads past the promised length, so a file that grew meanwhile is cut at its fstat
        // size.
        ssize_t n = read(fd.get(), buf.get(), static_cast<size_t>(std::min<uint64_t>(left, kPiece)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The file shrank: the promised length cannot be kept, so the
            // client must not take later bytes for this file.
            my_zlog_error("设备调试: 读取日志 %s 不完整，关闭连接", name.c_str());
            return false;
        }
        if (!send_all(conn, buf.get(), static_cast<size_t>(n), progress))
            return false;
        left -= static_cast<uint64_t>(n);
    }
    my_zlog_info("设备调试: 已发送日志 %s (%ld bytes)", name.c_str(), static_cast<long>(length));
    return true;
}

// Reads names that end in '\n', one byte at a time, and serves each in turn until the client
// closes, the receive timeout expires or a request fails.
void serve_connection(int conn)
{
    // The transfer timeout becomes the receive timeout; for example, 30500 ms gives 30 s and
    // 500000 µs. A client silent that long between bytes ends the connection.
    timeval tv{s_transfer_timeout_ms.load() / 1000, (s_transfer_timeout_ms.load() % 1000) * 1000};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Opened once per connection, and every name is resolved inside it.
    unique_fd dir = open_log_folder();
    for (;;) {
        std::string name;
        bool ended = false;
        // A name that reaches kLogNameMax without a newline is served as it stands, and the bytes
        // after it start the next name.
        while (name.size() < kLogNameMax) {
            char c;
            ssize_t n = recv(conn, &c, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = true;
                break;
            }
            if (c == '\n')
                break;
            name += c;
        }
        if (ended || !serve_log_request(conn, dir.get(), name))
            return;
    }
}

// Waits for the one allowed peer until the deadline, serves it, then closes everything;
// s_transfers is decremented on both ways out.
void diag_log_tcp_thread(std::unique_ptr<transfer_t> t)
{
    my_zlog_info("设备调试: TCP 日志服务已启动，等待连接 port=%d", t->wait->port);
    unique_fd conn;
    while (!conn) {
        int64_t left;
        {
            // a retry of the fetch may have moved the deadline
            std::lock_guard<std::mutex> lock(s_listening_mutex);
            // Read under the mutex each round because a repeat fetch can move the deadline. Once
            // the deadline has passed, the record is withdrawn in the same critical section, so no
            // repeat can extend it afterwards.
            left = t->wait->deadline - get_monotonic_millis();
            if (left <= 0)
                stop_listening_locked(t->wait);
        }
        pollfd p{t->listener.get(), POLLIN, 0};
        // A passed deadline goes straight to the failure path as -1, without polling.
        int pr = left > 0 ? poll(&p, 1, static_cast<int>(left)) : -1;
        // A timeout or an interruption only recomputes the time left.
        if (pr == 0 || (pr < 0 && left > 0 && errno == EINTR))
            continue;
        if (pr < 0) {
            {
                // closed before a retry can miss it and try to bind
                std::lock_guard<std::mutex> lock(s_listening_mutex);
                stop_listening_locked(t->wait);
                t->listener.reset();
            }
            my_zlog_error("设备调试: TCP accept 超时或失败");
            s_transfers--;
            return;
        }
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        unique_fd c(accept4(t->listener.get(), reinterpret_cast<sockaddr*>(&from), &flen, SOCK_CLOEXEC));
        // A failed accept, like a refused address below, goes back to waiting with the same
        // deadline.
        if (!c)
            continue;
        // Only the address that asked through the agent gets the logs.
        if (from.sin_addr.s_addr != t->wait->peer.s_addr) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            my_zlog_warn("设备调试: 拒绝来自 %s 的 TCP 连接", ip);
            continue;
        }
        conn = std::move(c);
    }
    {
        // Once connected, the transfer no longer counts as waiting, so a later fetch from the same
        // phone is not a retry and is refused while this transfer runs.
        std::lock_guard<std::mutex> lock(s_listening_mutex);
        stop_listening_locked(t->wait);
    }
    serve_connection(conn.get());
    conn.reset();
    // The listener stays open until serving ends, so the port stays held for the whole transfer.
    t->listener.reset();
    my_zlog_info("设备调试: TCP 日志传输完成");
    s_transfers--;
}

// The listening socket, or none (logged).
unique_fd open_log_listener(int port)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        my_zlog_error("设备调试: TCP socket 创建失败");
        return fd;
    }
    int on = 1;
    // Lets a new transfer bind the port while a previous connection on it is still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Listens on every interface; the peer check in the thread limits who is served.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        my_zlog_error("设备调试: TCP bind %d 失败", port);
        return unique_fd();
    }
    // A backlog of 1: one pending connection at a time.
    if (listen(fd.get(), 1) != 0) {
        my_zlog_error("设备调试: TCP listen 失败");
        return unique_fd();
    }
    return fd;
}

// The failure form of log_fetch_ready: port 0, an empty file list and a message.
void send_log_failure(int sock, const sockaddr_in* to, const char* message)
{
    json_ptr r = reply_of("log_fetch_ready");
    cJSON_AddNumberToObject(r.get(), "tcpPort", 0);
    cJSON_AddItemToObject(r.get(), "files", cJSON_CreateArray());
    cJSON_AddStringToObject(r.get(), "message", message);
    agent_send_reply(sock, to, r.get());
}

// Wrong log passwords, per address: the first few are answered as they
// come; then the address waits, and every wrong one after that starts the
// wait again, so the password cannot be guessed from the LAN at thousands a
// second. During the wait nothing is checked: a right password is refused
// too, and a guess learns nothing.
struct guesses_t {
    // Wrong passwords in the current burst.
    int wrong = 0;
    int64_t last = 0;   // the last wrong one, monotonic
    int64_t until = 0;  // waiting until then
    bool told = false;  // the wait of this burst is logged
};
// Guards s_guesses.
std::mutex s_guess_mutex;
std::map<in_addr_t, guesses_t> s_guesses;  // guarded by s_guess_mutex

// Addresses whose burst ended (quiet for a while) go; true when the address
// may be checked now. An address with no wrong guess is always checked:
// source addresses cost nothing to forge, so others' guesses must not lock
// it out.
bool guess_allowed(in_addr_t addr, int64_t now)
{
    std::lock_guard<std::mutex> lock(s_guess_mutex);
    for (auto it = s_guesses.begin(); it != s_guesses.end();)
        it = it->second.until <= now && now - it->second.last >= kLogGuessForgetMs ? s_guesses.erase(it) : std::next(it);
    auto found = s_guesses.find(addr);
    return found == s_guesses.end() || found->second.until <= now;
}

void guess_wrong(in_addr_t addr, int64_t now)
{
    std::lock_guard<std::mutex> lock(s_guess_mutex);
    // Keeps at most kLogGuessAddressesMax records; an address not yet recorded evicts the one
    // whose last wrong guess is oldest.
    if (s_guesses.size() >= kLogGuessAddressesMax && !s_guesses.count(addr)) {
        // room for the new one: the record whose last wrong guess is oldest goes
        auto oldest = std::min_element(s_guesses.begin(), s_guesses.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        s_guesses.erase(oldest);
    }
    // Creates a zeroed record for a new address.
    guesses_t& g = s_guesses[addr];
    // Logged once per burst, at its first wrong guess.
    if (++g.wrong == 1)
        my_zlog_warn("设备调试: log_fetch 密码错误");
    g.last = now;
    // Wrong guesses below kLogGuessesFree set no wait. The one that reaches it, and each one after
    // it, sets the wait to end kLogGuessBackoffMs from now.
    if (g.wrong < kLogGuessesFree)
        return;
    g.until = now + kLogGuessBackoffMs;
    // told stays set for as long as the record lives, so each burst logs its wait once.
    if (!g.told) {
        char ip[INET_ADDRSTRLEN] = "";
        in_addr a{addr};
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        my_zlog_warn("设备调试: %s 的 log_fetch 密码错误 %d 次，每次错误后 %d ms 内不再受理", ip, g.wrong,
                     kLogGuessBackoffMs);
        g.told = true;
    }
}

void guess_right(in_addr_t addr)
{
    std::lock_guard<std::mutex> lock(s_guess_mutex);
    // A right password removes the record, so the count starts again from zero.
    s_guesses.erase(addr);
}

bool same_secret(const std::string& a, const char* b)
{
    // Checks every byte of b whatever the earlier bytes gave, reading a as 0 past its end. Unequal
    // lengths set diff before the loop; for example, "abc" against "abd" gives 'c'^'d' = 7, so
    // they differ.
    size_t lb = strlen(b);
    unsigned char diff = a.size() != lb;
    for (size_t i = 0; i < lb; i++)
        diff |= static_cast<unsigned char>(b[i] ^ (i < a.size() ? a[i] : 0));
    return diff == 0;
}

// --- stream debugging ---

agent_rebind_fn_t s_rebind = nullptr;

bool c_lang_mode()
{
    // True only when the video ops have webrtcpush_should_use_mpp and it returns true; the stream
    // handlers call this mode "c_lang".
    auto fn = network_video_ops().webrtcpush_should_use_mpp;
    return fn && fn();
}

void rebind_agent()
{
    // Without a registered rebind, nothing happens.
    if (s_rebind)
        s_rebind();
}

}  // namespace

// The stream handlers call this after they answer; null turns that off.
void device_diag_set_agent_rebind(agent_rebind_fn_t fn) { s_rebind = fn; }

agent_maintenance_t device_diag_agent_commands(void)
{
    // The table the agent installs; every slot is filled here.
    agent_maintenance_t ops;
    ops.stream_mode_query = stream_debug_handle_mode_query;
    ops.stream_url_update = stream_debug_handle_url_update;
    ops.stream_url_query = stream_debug_handle_url_query;
    ops.device_check = device_diag_handle_check;
    ops.browser_ctrl = device_diag_handle_browser_ctrl;
    ops.log_fetch = device_diag_handle_log_fetch;
    return ops;
}

bool device_diag_is_cmd(const char* name)
{
    // Only the self-check, browser and log commands; the stream commands and null give false.
    if (!name)
        return false;
    for (const char* c : {"device_check", "browser_refresh", "browser_reopen", "log_fetch"})
        if (strcmp(name, c) == 0)
            return true;
    return false;
}

// The probes run one after another, and each sound probe may take up to 10 s, so the reply can
// come some seconds later.
void device_diag_handle_check(int sock, const sockaddr_in* to)
{
    probe_t cam = probe_camera();
    // Microphone: a card line of arecord that holds "USB Audio".
    probe_t mic = probe_sound("arecord", {"USB Audio"}, {true, "USB Audio", ""}, {false, "未检测到", "无 USB Audio 设备"},
                              {false, "未知", "arecord 不可用"});
    // Speaker: any aplay card line holding rk809, analog, hdmi or USB Audio.
    probe_t spk = probe_sound("aplay", {"rk809", "analog", "hdmi", "USB Audio"}, {true, "Audio Device", ""},
                              {false, "未检测到", "无音频输出设备"}, {false, "未知", "aplay 不可用"});
    bool brw_running = browser_running();
    probe_t brw = brw_running ? probe_t{true, "Chromium", "running"} : probe_t{false, "未运行", "chromium 进程不存在"};
    json_ptr r = reply_of("device_check_response");
    add_probe(r.get(), "camera", cam);
    add_probe(r.get(), "mic", mic);
    add_probe(r.get(), "speaker", spk);
    add_probe(r.get(), "browser", brw);
    // The URL is added only while the browser runs and reports a non-empty one, cut to 511
    // characters; the running flag it returns is not used here.
    if (brw_running) {
        bool running;
        std::string url = browser_url(&running);
        if (!url.empty())
            cJSON_AddStringToObject(r.get(), "browserUrl", url.substr(0, 511).c_str());
    }
    agent_send_reply(sock, to, r.get());
    my_zlog_info("设备调试: 自检完成 cam=%d mic=%d spk=%d brw=%d", cam.detected, mic.detected, spk.detected,
                 brw.detected);
}

void device_diag_handle_browser_ctrl(int sock, const sockaddr_in* to, const char* operation)
{
    // "refresh" refreshes; any other operation, null included, is treated as a reopen.
    const std::string op = operation ? operation : "";
    bool success = false;
    const char* message;
    const char* cmd;
    if (op == "refresh") {
        cmd = "browser_refresh_result";
        if (browser_running()) {
            if (auto fn = network_video_ops().refresh_cam)
                fn();
            success = true;
            message = "浏览器已刷新";
        } else {
            message = "刷新失败，浏览器未运行";
        }
    } else {
        cmd = "browser_reopen_result";
        bool running;
        std::string url = browser_url(&running);
        // A reopen needs the browser running and a known URL, which is then opened again.
        if (running && !url.empty()) {
            const network_video_ops_t& v = network_video_ops();
            // The begin and end calls bracket the kill and the reopen; end is called whether the
            // switch worked or not.
            if (v.browser_begin_external_switch)
                v.browser_begin_external_switch();
            // Kills processes matching the settings' browser text, waits 800 ms, then opens the
            // same URL again.
            network_run_quiet({"pkill", "-f", settings().browser_process_text}, 10000);
            delay_ms(800);
            char opened[512] = "";
            int rc = v.browser_switch_stream_url ? v.browser_switch_stream_url(url.c_str(), opened, sizeof opened) : -1;
            if (v.browser_end_external_switch)
                v.browser_end_external_switch();
            success = rc == 0;
            message = success ? "浏览器已重新打开" : "重开失败，URL 无效";
        } else {
            message = "重开失败，浏览器未运行或无 URL";
        }
    }
    json_ptr r = reply_of(cmd);
    cJSON_AddBoolToObject(r.get(), "success", success);
    cJSON_AddStringToObject(r.get(), "message", message);
    agent_send_reply(sock, to, r.get());
    my_zlog_info("设备调试: 浏览器控制 op=%s success=%d", op.c_str(), success ? 1 : 0);
}

bool device_diag_log_name_ok(const std::string& name)
{
    // Accepts names of ASCII letters, digits, '.', '_' and '-', except "." and "..". With no '/'
    // allowed, a name stays inside the log folder; "log_1.log" passes and "../x" fails.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) || c > 0x7f)
            if (c != '.' && c != '_' && c != '-')
                return false;
    return true;
}

// Lists regular files whose name starts with "log_" and contains ".log", then keeps the two newest
// by modification time.
std::vector<log_candidate_t> device_diag_log_candidates(void)
{
    std::vector<log_candidate_t> out;
    const std::string dir = root_path(kDiagLogDir);
    unique_fd dfd = open_log_folder();
    DIR* d = dfd ? fdopendir(dfd.release()) : nullptr;
    if (!d) {
        my_zlog_error("设备调试: 无法打开日志目录 %s", dir.c_str());
        return out;
    }
    while (dirent* e = readdir(d)) {
        // Stops after 32 accepted entries, in directory order, so a larger folder may leave newer
        // files out.
        if (out.size() >= 32)
            break;
        if (strncmp(e->d_name, "log_", 4) != 0 || !strstr(e->d_name, ".log"))
            continue;
        struct stat st;
        // Stats without following links, so links and other non-regular files are skipped.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back({e->d_name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    }
    closedir(d);
    // Newest first; equal times keep directory order.
    std::stable_sort(out.begin(), out.end(),
                     [](const log_candidate_t& a, const log_candidate_t& b) { return a.mtime > b.mtime; });
    if (out.size() > 2)
        out.resize(2);
    return out;
}

void device_diag_handle_log_fetch(int sock, const sockaddr_in* to, const cJSON* request)
{
    const in_addr_t addr = to->sin_addr.s_addr;
    // The clock is read once and used both for the check and for recording a wrong guess.
    const int64_t now = s_guess_clock.load()();
    // While an address waits, its password is not even looked at.
    if (!guess_allowed(addr, now)) {
        send_log_failure(sock, to, "密码错误次数过多，请稍后再试");
        return;
    }
    const cJSON* pw = cJSON_GetObjectItemCaseSensitive(request, "password");
    // A missing, non-string or wrong password counts as one wrong guess.
    if (!cJSON_IsString(pw) || !pw->valuestring || !same_secret(settings().log_fetch_password, pw->valuestring)) {
        guess_wrong(addr, now);
        send_log_failure(sock, to, "密码错误");
        return;
    }
    guess_right(addr);
    // Listed on every fetch, retries included, so each reply names the current two newest files.
    std::vector<log_candidate_t> files = device_diag_log_candidates();
    if (files.empty()) {
        send_log_failure(sock, to, "设备无日志文件");
        my_zlog_warn("设备调试: 无日志文件可发送");
        return;
    }
    const int port = settings().log_port;
    bool retry = false;
    {
        std::lock_guard<std::mutex> lock(s_listening_mutex);
        // A retry comes from the waiting peer for the same port. Its deadline moves to a full
        // timeout from now, and no new listener is opened.
        if (s_listening && s_listening->peer.s_addr == addr && s_listening->port == port) {
            s_listening->deadline = get_monotonic_millis() + s_transfer_timeout_ms.load();
            retry = true;
        }
    }
    if (retry) {
        my_zlog_info("设备调试: log_fetch 重复请求，TCP %d 仍在等待连接", port);
    } else if (s_transfers.load() > 0) {
        // one transfer at a time: the port listens or serves for another
        my_zlog_warn("设备调试: log_fetch 时另一日志传输仍在进行");
        // Also reached when another transfer is already connected to this same peer.
        send_log_failure(sock, to, "设备正在传输日志，请稍后再试");
        return;
    } else {
        // Listen before answering, so the answer never names a port that a
        // second fetch could not bind.
        auto t = std::make_unique<transfer_t>();
        // A bind failure, for example the port in use, is answered here, before any thread or
        // record exists.
        t->listener = open_log_listener(port);
        if (!t->listener) {
            send_log_failure(sock, to, "设备 TCP 服务启动失败");
            return;
        }
        t->wait = std::make_shared<listening_t>(
            listening_t{to->sin_addr, port, get_monotonic_millis() + s_transfer_timeout_ms.load()});
        std::shared_ptr<listening_t> wait = t->wait;
        {
            std::lock_guard<std::mutex> lock(s_listening_mutex);
            // Published before the thread starts, so a retry that arrives at once finds it.
            s_listening = wait;
        }
        // Counted before the thread starts; the thread, or the catch below, takes it back.
        s_transfers++;
        try {
            // Thread creation can throw; the catch withdraws the wait record and the count and
            // answers with a failure.
            std::thread(diag_log_tcp_thread, std::move(t)).detach();
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(s_listening_mutex);
                stop_listening_locked(wait);
            }
            s_transfers--;
            my_zlog_error("设备调试: TCP 线程创建失败");
            send_log_failure(sock, to, "设备 TCP 服务启动失败");
            return;
        }
    }
    // The success reply: the port, and each file's name and size.
    json_ptr r = reply_of("log_fetch_ready");
    cJSON_AddNumberToObject(r.get(), "tcpPort", port);
    cJSON* arr = cJSON_AddArrayToObject(r.get(), "files");
    for (const log_candidate_t& f : files) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", f.name.c_str());
        cJSON_AddNumberToObject(o, "size", static_cast<double>(f.size));
        cJSON_AddItemToArray(arr, o);
    }
    agent_send_reply(sock, to, r.get());
    my_zlog_info("设备调试: log_fetch 已启动 TCP %d，共 %d 个日志", port, static_cast<int>(files.size()));
}

int device_diag_transfers_running(void) { return s_transfers.load(); }

void device_diag_set_transfer_timeout_for_test(int ms) { s_transfer_timeout_ms.store(ms); }

// A non-positive value restores the default deadline.
void device_diag_set_write_deadline_for_test(int ms) { s_write_deadline_ms.store(ms > 0 ? ms : kLogWriteDeadlineMs); }

void device_diag_set_guess_clock_for_test(int64_t (*now)(void))
{
    // Null restores the monotonic clock; the records are cleared either way, so each test starts
    // fresh.
    s_guess_clock.store(now ? now : get_monotonic_millis);
    std::lock_guard<std::mutex> lock(s_guess_mutex);
    s_guesses.clear();
}

void stream_debug_handle_mode_query(int sock, const sockaddr_in* to)
{
    const char* mode = c_lang_mode() ? "c_lang" : "webrtc";
    json_ptr r = reply_of("stream_mode_response");
    cJSON_AddStringToObject(r.get(), "mode", mode);
    agent_send_reply(sock, to, r.get());
    my_zlog_info("推流调试: stream_mode_query -> mode=%s", mode);
}

void stream_debug_handle_url_update(int sock, const sockaddr_in* to, const cJSON* request)
{
    json_ptr r = reply_of("stream_url_result");
    // Refused in c_lang mode and when url is missing, not a string or empty. Otherwise the browser
    // switches, and the reply includes the URL opened when one comes back.
    if (c_lang_mode()) {
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddStringToObject(r.get(), "message", "当前为 C 语言推流，不支持切换网址，请修改设备配置");
        agent_send_reply(sock, to, r.get());
        my_zlog_warn("推流调试: stream_url_update 拒绝（c_lang 模式）");
        return;
    }
    const cJSON* url = cJSON_GetObjectItemCaseSensitive(request, "url");
    if (!cJSON_IsString(url) || !url->valuestring || !*url->valuestring) {
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddStringToObject(r.get(), "message", "缺少有效的 url 字段");
        agent_send_reply(sock, to, r.get());
        return;
    }
    my_zlog_info("推流调试: 收到 stream_url_update url=%s", url->valuestring);
    char opened[512] = "";
    auto sw = network_video_ops().browser_switch_stream_url;
    int rc = sw ? sw(url->valuestring, opened, sizeof opened) : -1;
    if (rc != 0) {
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddStringToObject(r.get(), "message", "推流网址切换失败");
        agent_send_reply(sock, to, r.get());
        my_zlog_warn("推流调试: 推流网址切换失败");
    } else {
        cJSON_AddBoolToObject(r.get(), "success", true);
        cJSON_AddStringToObject(r.get(), "message", "推流网址已切换");
        if (*opened)
            cJSON_AddStringToObject(r.get(), "url", opened);
        agent_send_reply(sock, to, r.get());
        my_zlog_info("推流调试: 推流网址切换成功 -> %s", opened);
    }
    // Reached after a switch, whether it worked or failed; the two refusals above return before
    // the re-bind.
    rebind_agent();
}

void stream_debug_handle_url_query(int sock, const sockaddr_in* to)
{
    my_zlog_info("推流调试: 收到 stream_url_query");
    json_ptr r = reply_of("stream_url_response");
    if (c_lang_mode()) {
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddBoolToObject(r.get(), "running", false);
        cJSON_AddStringToObject(r.get(), "message", "当前为 C 语言推流，不支持查询推流网址");
        agent_send_reply(sock, to, r.get());
        my_zlog_warn("推流调试: stream_url_query 拒绝（c_lang 模式）");
    } else {
        bool running;
        std::string url = browser_url(&running);
        // With the browser stopped, any reported URL is dropped and "" is sent.
        if (!running)
            url.clear();
        cJSON_AddBoolToObject(r.get(), "success", true);
        cJSON_AddBoolToObject(r.get(), "running", running);
        cJSON_AddStringToObject(r.get(), "url", url.c_str());
        cJSON_AddStringToObject(r.get(), "message", running ? "当前推流网址" : "浏览器未启动");
        agent_send_reply(sock, to, r.get());
        my_zlog_info("推流调试: stream_url_query -> running=%d url=%s", running ? 1 : 0, url.c_str());
    }
    // Both branches, the c_lang refusal included, end with the re-bind.
    rebind_agent();
}
