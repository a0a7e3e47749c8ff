// Maintenance commands called directly with a loopback UDP socket: the log
// fetch over real TCP, the self-check, browser control and stream debugging
// against recording video functions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include "core/json_ptr.h"
#include "logger/logger.h"
#include "net_fixture.h"
#include "network/agent_link.h"
#include "network/device_diag.h"
#include "platform/unique_fd.h"
#include "support/udp_peer.h"

using nettest::NetFixture;
using testsupport::UdpPeer;

namespace {

sockaddr_in loopback(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A TCP client of the log transfer.
class LogClient {
public:
    explicit LogClient(int port, const char* from_ip = "127.0.0.1")
    {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in me = loopback(from_ip, 0);
        bind(fd_.get(), reinterpret_cast<sockaddr*>(&me), sizeof me);
        sockaddr_in to = loopback("127.0.0.1", port);
        connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        timeval tv{10, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool connected() const { return connected_; }
    void send_text(const std::string& t) { ::send(fd_.get(), t.data(), t.size(), MSG_NOSIGNAL); }
    // n bytes, fewer when the connection ends.
    std::string read_n(size_t n)
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            ssize_t r = recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // -1 when the connection ended before the 8 bytes.
    int64_t read_length()
    {
        std::string b = read_n(8);
        if (b.size() != 8)
            return -1;
        uint64_t v = 0;
        for (unsigned char c : b)
            v = (v << 8) | c;
        return static_cast<int64_t>(v);
    }
    std::string fetch(const std::string& name)
    {
        send_text(name + "\n");
        int64_t len = read_length();
        return len < 0 ? "<closed>" : read_n(static_cast<size_t>(len));
    }
    // True when the peer closed within the wait (a reset when it left our
    // request unread).
    bool closed_by_peer()
    {
        char c;
        ssize_t r = recv(fd_.get(), &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
    void close_now() { fd_.reset(); }

private:
    unique_fd fd_;
    bool connected_ = false;
};

// A phone at another loopback address, where the agent's answers to it land.
struct OtherPhone {
    explicit OtherPhone(const char* ip)
    {
        fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        address = loopback(ip, 0);
        bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t len = sizeof address;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len);
    }
    std::string reply(int timeout_ms = 5000)
    {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "<none>";
        char buf[2048];
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<none>";
    }
    unique_fd fd;
    sockaddr_in address{};
};

class Diag : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        logdir = root.sub("home/orangepi/car/master/log");
        log_port = testsupport::free_tcp_port();
        settings_mutable().log_port = log_port;
        device_diag_set_transfer_timeout_for_test(10000);
        device_diag_set_guess_clock_for_test(nullptr);
        sock.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        to = loopback("127.0.0.1", phone.port());
    }
    void TearDown() override
    {
        EXPECT_TRUE(testsupport::eventually([] { return device_diag_transfers_running() == 0; }, 15000));
        device_diag_set_transfer_timeout_for_test(kLogTransferIdleMs);
        device_diag_set_write_deadline_for_test(0);
        device_diag_set_guess_clock_for_test(nullptr);
        NetFixture::TearDown();
    }
    std::string log_file(const std::string& name, const std::string& content, long mtime)
    {
        std::string p = root.file("home/orangepi/car/master/log/" + name, content);
        timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, p.c_str(), ts, 0);
        return p;
    }
    std::string reply_text(int timeout_ms = 5000)
    {
        auto d = phone.receive(timeout_ms);
        return d ? std::string(d->begin(), d->end()) : "<none>";
    }
    std::string fetch_request(const std::string& password = "plov418")
    {
        json_ptr req(cJSON_CreateObject());
        cJSON_AddStringToObject(req.get(), "password", password.c_str());
        device_diag_handle_log_fetch(sock.get(), &to, req.get());
        return reply_text();
    }

    std::string logdir;
    int log_port = 0;
    UdpPeer phone;
    unique_fd sock;
    sockaddr_in to{};
};

TEST_F(Diag, LogFetchOffersTheTwoNewestAndServesByName)
{
    log_file("log_2026-12-14.log", "oldest", 1000);
    log_file("log_2026-12-16.log", "newest day", 3000);
    log_file("log_2026-12-15.log", "middle", 2000);
    log_file("other.txt", "not a log", 4000);
    log_file("empty.log", "", 10);
    EXPECT_EQ(fetch_request(), R"({"cmd":"log_fetch_ready","tcpPort":)" + std::to_string(log_port) +
                                   R"(,"files":[{"name":"log_2026-12-16.log","size":10},{"name":"log_2026-12-15.log","size":6}]})");
    LogClient c(log_port);
    ASSERT_TRUE(c.connected());
    struct Case {
        std::string name, want;
    } cases[] = {
        {"log_2026-12-16.log", "newest day"},
        {"log_2026-12-14.log", "oldest"},  // any file of the folder, not only the two offered
        {"..", ""},
        {".", ""},
        {"a/b", ""},
        {"../log/log_2026-12-16.log", ""},
        {"missing.log", ""},
        {"empty.log", ""},
        {"", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(c.fetch(k.name), k.want);
    }
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "设备调试: 非法文件名请求 'a/b'"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "设备调试: 日志文件不存在 " + logdir + "/missing.log"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备调试: 已发送日志 log_2026-12-16.log (10 bytes)"));
    c.close_now();
    EXPECT_TRUE(testsupport::eventually([&] { return log.has_text("设备调试: TCP 日志传输完成"); }));
}

TEST_F(Diag, LongRequestLineIsA129ByteNameThenTheRest)
{
    log_file("log_a.log", "x", 1000);
    std::string name(129, 'a');
    log_file(name, "129 bytes of name", 1);
    fetch_request();
    LogClient c(log_port);
    c.send_text(name + "log_a.log\n");
    EXPECT_EQ(c.read_n(static_cast<size_t>(c.read_length())), "129 bytes of name");
    EXPECT_EQ(c.read_n(static_cast<size_t>(c.read_length())), "x");
}

TEST_F(Diag, LinksAndNonRegularFilesAreNotSent)
{
    std::string secret = root.file("secret", "root only");
    log_file("log_real.log", "real", 1000);
    symlink(secret.c_str(), (logdir + "/log_link.log").c_str());
    mkfifo((logdir + "/log_fifo.log").c_str(), 0600);
    std::string r = fetch_request();
    EXPECT_EQ(r.find("log_link.log"), std::string::npos) << r;
    EXPECT_EQ(r.find("log_fifo.log"), std::string::npos) << r;
    LogClient c(log_port);
    EXPECT_EQ(c.fetch("log_link.log"), "");
    EXPECT_EQ(c.fetch("log_fifo.log"), "");  // opened without blocking, refused
    EXPECT_EQ(c.fetch("log_real.log"), "real");
}

TEST_F(Diag, ClientFromAnotherAddressIsRefusedAndTheWaitGoesOn)
{
    log_file("log_a.log", "for the asker", 1000);
    to = loopback("127.0.0.2", phone.port());  // the phone that asked
    json_ptr req(cJSON_Parse(R"({"password":"plov418"})"));
    device_diag_handle_log_fetch(sock.get(), &to, req.get());
    ASSERT_TRUE(testsupport::eventually([&] { return log.has_text("TCP 日志服务已启动"); }));
    LogClient stranger(log_port, "127.0.0.1");
    stranger.send_text("log_a.log\n");
    EXPECT_TRUE(stranger.closed_by_peer());
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "设备调试: 拒绝来自 127.0.0.1 的 TCP 连接"));
    LogClient asker(log_port, "127.0.0.2");
    EXPECT_EQ(asker.fetch("log_a.log"), "for the asker");
}

TEST_F(Diag, WrongPasswordAndNoLogsAnswerTheFailureForm)
{
    EXPECT_EQ(fetch_request("wrong"), R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误"})");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "设备调试: log_fetch 密码错误"));
    json_ptr req(cJSON_Parse(R"({"password":418})"));
    device_diag_handle_log_fetch(sock.get(), &to, req.get());
    EXPECT_EQ(reply_text(), R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误"})");
    EXPECT_EQ(fetch_request(), R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"设备无日志文件"})");
    EXPECT_FALSE(testsupport::tcp_port_accepts("127.0.0.1", log_port));
    settings_mutable().log_fetch_password = "changed";
    log_file("log_a.log", "x", 1000);
    EXPECT_NE(fetch_request("changed").find("\"tcpPort\":" + std::to_string(log_port)), std::string::npos);
    LogClient(log_port).close_now();
}

// A phone whose answer was lost asks again while its transfer listens: it
// got "tcpPort":0 and "设备 TCP 服务启动失败" for up to 30 s. It is answered
// with the port that listens, and the wait starts again; another address
// is told the device is busy (one transfer at a time).
TEST_F(Diag, RetryFromTheAskerIsAnsweredWithThePortThatListens)
{
    constexpr int kAcceptWaitMs = 6000;
    device_diag_set_transfer_timeout_for_test(kAcceptWaitMs);
    log_file("log_a.log", "x", 1000);
    const std::string ready = R"({"cmd":"log_fetch_ready","tcpPort":)" + std::to_string(log_port) +
                              R"(,"files":[{"name":"log_a.log","size":1}]})";
    EXPECT_EQ(fetch_request(), ready);
    const auto first = std::chrono::steady_clock::now();
    OtherPhone other("127.0.0.2");
    json_ptr req(cJSON_Parse(R"({"password":"plov418"})"));
    device_diag_handle_log_fetch(sock.get(), &other.address, req.get());
    EXPECT_EQ(other.reply(), R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"设备正在传输日志，请稍后再试"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWaitMs / 2));
    EXPECT_EQ(fetch_request(), ready);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备调试: log_fetch 重复请求，TCP " + std::to_string(log_port) + " 仍在等待连接"));
    // past the first request's wait: the retry's keeps the port open
    std::this_thread::sleep_until(first + std::chrono::milliseconds(kAcceptWaitMs + 1000));
    LogClient c(log_port);
    EXPECT_EQ(c.fetch("log_a.log"), "x");
    EXPECT_FALSE(log.has_text("设备调试: TCP accept 超时或失败"));
    EXPECT_EQ(log.count("设备调试: TCP 日志服务已启动，等待连接 port=" + std::to_string(log_port)), 1);
}

// The clock of the wrong-password waits, moved by the case.
std::atomic<int64_t> s_guess_now{1000000};
int64_t guess_now() { return s_guess_now.load(); }

// 10,000 wrong passwords in 0.15 s got 5,646 answers, all checked: the
// password could be guessed from the LAN at thousands a second. After a
// few, the address waits after each wrong one; while it waits nothing is
// checked (the right password is refused too, so a guess learns nothing);
// every request is still answered; another address is not held up; one
// line a burst says so.
TEST_F(Diag, WrongPasswordsMakeTheirAddressWait)
{
    device_diag_set_guess_clock_for_test(guess_now);
    log_file("log_a.log", "x", 1000);
    const std::string wrong = R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误"})";
    const std::string waiting = R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误次数过多，请稍后再试"})";
    const std::string served = "\"tcpPort\":" + std::to_string(log_port);
    constexpr int kGuesses = 1000;
    std::map<std::string, int> answers;
    for (int i = 0; i < kGuesses; i++)
        answers[fetch_request("guess" + std::to_string(i))]++;
    EXPECT_EQ(answers[wrong], kLogGuessesFree);
    EXPECT_EQ(answers[waiting], kGuesses - kLogGuessesFree);
    EXPECT_EQ(fetch_request(), waiting);
    OtherPhone other("127.0.0.2");
    json_ptr right(cJSON_Parse(R"({"password":"plov418"})"));
    device_diag_handle_log_fetch(sock.get(), &other.address, right.get());
    EXPECT_NE(other.reply().find(served), std::string::npos);
    EXPECT_EQ(log.count("设备调试: log_fetch 密码错误"), 1);
    EXPECT_EQ(log.count("设备调试: 127.0.0.1 的 log_fetch 密码错误 5 次，每次错误后 10000 ms 内不再受理"), 1);
    LogClient(log_port, "127.0.0.2").close_now();  // its transfer ends
    ASSERT_TRUE(testsupport::eventually([] { return device_diag_transfers_running() == 0; }, 15000));

    // once the wait is over one more is checked: a wrong one starts it
    // again, the right one is served and ends the burst
    s_guess_now += kLogGuessBackoffMs - 1;
    EXPECT_EQ(fetch_request(), waiting);
    s_guess_now += 1;
    EXPECT_EQ(fetch_request("guess"), wrong);
    EXPECT_EQ(fetch_request(), waiting);
    s_guess_now += kLogGuessBackoffMs;
    EXPECT_NE(fetch_request().find(served), std::string::npos);
    EXPECT_EQ(fetch_request("guess"), wrong);  // a new burst, logged anew
    EXPECT_EQ(log.count("设备调试: log_fetch 密码错误"), 2);
    LogClient(log_port).close_now();
}

// A fetch while another transfer listens or serves was told "设备 TCP 服务
// 启动失败", as if the device were broken: it is told the device is busy,
// and once the transfer has ended a fetch is served again.
TEST_F(Diag, AFetchWhileATransferRunsIsToldItIsBusy)
{
    log_file("log_a.log", "x", 1000);
    const std::string busy = R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"设备正在传输日志，请稍后再试"})";
    const std::string served = "\"tcpPort\":" + std::to_string(log_port);
    OtherPhone other("127.0.0.2");
    json_ptr right(cJSON_Parse(R"({"password":"plov418"})"));
    EXPECT_NE(fetch_request().find(served), std::string::npos);
    device_diag_handle_log_fetch(sock.get(), &other.address, right.get());
    EXPECT_EQ(other.reply(), busy) << "while it listens";
    LogClient c(log_port);
    EXPECT_EQ(c.fetch("log_a.log"), "x");
    for (const sockaddr_in& asker : {other.address, to}) {
        device_diag_handle_log_fetch(sock.get(), &asker, right.get());
        EXPECT_EQ(asker.sin_addr.s_addr == to.sin_addr.s_addr ? reply_text() : other.reply(), busy)
            << "while it serves";
    }
    EXPECT_FALSE(log.has_text("设备调试: TCP bind"));
    c.close_now();
    ASSERT_TRUE(testsupport::eventually([] { return device_diag_transfers_running() == 0; }, 15000));
    device_diag_handle_log_fetch(sock.get(), &other.address, right.get());
    EXPECT_NE(other.reply().find(served), std::string::npos);
    LogClient(log_port, "127.0.0.2").close_now();
}

// Every address got a record at its first wrong password, and while 256
// were held every other address was refused before its password was
// checked: 256 forged datagrams locked the phone out ("密码错误次数过多").
// An address that guessed nothing wrong is checked and served at once; the
// table makes room by letting the oldest record go, and an address that
// waits still waits while its record is held.
TEST_F(Diag, ForgedWrongGuessesNeverLockOutAnotherAddress)
{
    device_diag_set_guess_clock_for_test(guess_now);
    log_file("log_a.log", "x", 1000);
    const std::string waiting = R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误次数过多，请稍后再试"})";
    const std::string served = "\"tcpPort\":" + std::to_string(log_port);
    for (int i = 0; i < kLogGuessesFree; i++)
        fetch_request("guess");
    EXPECT_EQ(fetch_request(), waiting);
    json_ptr wrong(cJSON_Parse(R"({"password":"forged"})"));
    for (int i = 0; i < static_cast<int>(kLogGuessAddressesMax); i++) {
        const std::string ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        sockaddr_in forged = loopback(ip.c_str(), 9);
        s_guess_now += 1;
        device_diag_handle_log_fetch(sock.get(), &forged, wrong.get());
    }
    OtherPhone phone2("127.0.0.3");
    json_ptr right(cJSON_Parse(R"({"password":"plov418"})"));
    device_diag_handle_log_fetch(sock.get(), &phone2.address, right.get());
    EXPECT_NE(phone2.reply().find(served), std::string::npos);
    LogClient(log_port, "127.0.0.3").close_now();
    ASSERT_TRUE(testsupport::eventually([] { return device_diag_transfers_running() == 0; }, 15000));
    // the recent ones are held: a forged address that guessed again waits
    // after its free guesses as any other
    sockaddr_in last = loopback("127.0.2.6", 9);
    for (int i = 1; i < kLogGuessesFree; i++)
        device_diag_handle_log_fetch(sock.get(), &last, wrong.get());
    OtherPhone at_last("127.0.2.6");
    device_diag_handle_log_fetch(sock.get(), &at_last.address, right.get());
    EXPECT_EQ(at_last.reply(), waiting);
}

// A client that stops reading while a file is sent held the port (and so
// every other fetch) until each blocked send had waited out its own
// time-out: about 70 s. The transfer ends on the write deadline, counted
// from when the client stopped taking the file: it restarted whenever the
// local send buffer took another piece (it grows while the client reads
// nothing), so a client was cut after twice the deadline (2,009 ms for
// 1,000).
TEST_F(Diag, AClientThatStopsReadingIsCutOffOnTheWriteDeadline)
{
    constexpr int kDeadlineMs = 2000;
    device_diag_set_write_deadline_for_test(kDeadlineMs);
    std::string big = log_file("log_big.log", "", 1000);
    ASSERT_EQ(truncate(big.c_str(), 256 << 20), 0);
    fetch_request();
    LogClient c(log_port);
    c.send_text("log_big.log\n");
    ASSERT_EQ(c.read_length(), 256 << 20);
    const auto stalled = std::chrono::steady_clock::now();
    // the fixture's idle time-out is 10 s: ended well before it
    ASSERT_TRUE(testsupport::eventually([&] { return log.has_text("设备调试: TCP 日志传输完成"); }, 8000));
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - stalled)
                                          .count());
    printf("[ stalled ] transfer ended %ld ms after the client stopped reading\n", ms);
    EXPECT_LT(ms, kDeadlineMs * 3 / 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "设备调试: TCP 发送 2000 ms 未完成，客户端未读取，关闭连接"));
    EXPECT_FALSE(log.has_text("设备调试: 已发送日志 log_big.log"));
    // the port is free for the next fetch
    EXPECT_NE(fetch_request().find("\"tcpPort\":" + std::to_string(log_port)), std::string::npos);
    LogClient(log_port).close_now();
}

TEST_F(Diag, ClientClosingMidSendLeavesTheProcessAlive)
{
    std::string big = log_file("log_big.log", "", 1000);
    ASSERT_EQ(truncate(big.c_str(), 64 << 20), 0);
    fetch_request();
    {
        LogClient c(log_port);
        c.send_text("log_big.log\n");
        EXPECT_EQ(c.read_length(), 64 << 20);
        c.read_n(100000);
    }  // closed with most of the file unsent: the next send fails (no SIGPIPE)
    EXPECT_TRUE(testsupport::eventually([&] { return log.has_text("设备调试: TCP 日志传输完成"); }, 10000));
}

TEST_F(Diag, ShortReadClosesTheConnection)
{
    std::string big = log_file("log_big.log", "", 1000);
    ASSERT_EQ(truncate(big.c_str(), 64 << 20), 0);
    fetch_request();
    LogClient c(log_port);
    c.send_text("log_big.log\n");
    ASSERT_EQ(c.read_length(), 64 << 20);
    ASSERT_EQ(truncate(big.c_str(), 1000), 0);  // the file shrinks while it is sent
    std::string got = c.read_n(64 << 20);
    EXPECT_LT(got.size(), static_cast<size_t>(64 << 20));
    EXPECT_TRUE(testsupport::eventually([&] { return log.has_text("不完整，关闭连接"); }));
}

TEST_F(Diag, NobodyConnectingEndsTheTransfer)
{
    device_diag_set_transfer_timeout_for_test(200);
    log_file("log_a.log", "x", 1000);
    fetch_request();
    EXPECT_TRUE(testsupport::eventually([&] { return log.has(LOG_LEVEL_ERROR, "设备调试: TCP accept 超时或失败"); }));
    EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::tcp_port_accepts("127.0.0.1", log_port); }));
}

// --- self-check, browser, stream ---

struct VideoFake {
    static inline std::atomic<bool> running{false};
    static inline std::atomic<bool> mpp{false};
    static inline std::atomic<int> switch_rc{0};
    static inline std::mutex mu;
    static inline std::vector<std::string> calls;
    static inline std::string url = "https://stream.example/live?dev=AB";
    static void rec(const std::string& c)
    {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(c);
    }
    static void install()
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            calls.clear();
        }
        network_video_ops_t& v = network_video_ops();
        v.webrtcpush_should_use_mpp = [] { return mpp.load(); };
        v.is_browser_running = [] { return running.load(); };
        v.browser_get_stream_url_info = [](char* buf, size_t size, bool* r) {
            *r = running.load();
            snprintf(buf, size, "%s", running.load() ? url.c_str() : "");
            return running.load() ? 0 : -1;
        };
        v.browser_switch_stream_url = [](const char* u, char* out, size_t size) {
            rec(std::string("switch ") + u);
            snprintf(out, size, "%s", u);
            return switch_rc.load();
        };
        v.browser_begin_external_switch = [] { rec("begin"); };
        v.browser_end_external_switch = [] { rec("end"); };
        v.refresh_cam = [] { rec("refresh"); };
    }
};

TEST_F(Diag, SelfCheckFindsCameraMicrophoneSpeakerAndBrowser)
{
    VideoFake::install();
    VideoFake::running = true;
    root.file("dev/video-enc0", "");
    root.file("dev/videodec0", "");
    root.file("dev/video3", "");
    stubs.add("arecord", 0, "**** List of CAPTURE Hardware Devices ****\ncard 2: Device [USB Audio Device], device 0: USB Audio [USB Audio]\n");
    stubs.add("aplay", 0, "card 0: rockchiprk809 [rockchip-rk809], device 0: dailink-multicodecs rk817-hifi-0\n");
    device_diag_handle_check(sock.get(), &to);
    EXPECT_EQ(reply_text(),
              R"({"cmd":"device_check_response","camera":{"detected":true,"name":"USB Camera","message":"/dev/video3"},)"
              R"("mic":{"detected":true,"name":"USB Audio","message":"card 2: Device [USB Audio Device], device 0: USB Audio [USB Audio]"},)"
              R"("speaker":{"detected":true,"name":"Audio Device","message":"card 0: rockchiprk809 [rockchip-rk809], device 0: dailink-multicodecs rk817-hifi-0"},)"
              R"("browser":{"detected":true,"name":"Chromium","message":"running"},"browserUrl":"https://stream.example/live?dev=AB"})");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备调试: 自检完成 cam=1 mic=1 spk=1 brw=1"));
}

// "arecord -l 2>/dev/null", "aplay -l 2>/dev/null": what the sound tools
// complain about stays off the controller's terminal; their lists still count.
TEST_F(Diag, SoundListsWriteNothingToOurTerminal)
{
    VideoFake::install();
    root.file("dev/video-enc0", "");
    root.file("dev/videodec0", "");
    stubs.add_script("arecord", "echo 'ALSA lib confmisc.c: cannot find card' >&2\n"
                                "echo 'card 2: Device [USB Audio Device], device 0: USB Audio [USB Audio]'\n");
    stubs.add_script("aplay", "echo 'aplay: device_list:274: no soundcards found...' >&2\n");
    ::testing::internal::CaptureStderr();
    device_diag_handle_check(sock.get(), &to);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string reply = reply_text();
    EXPECT_NE(reply.find(R"("mic":{"detected":true,"name":"USB Audio")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("speaker":{"detected":false,"name":"未检测到","message":"无音频输出设备"})"),
              std::string::npos)
        << reply;
}

TEST_F(Diag, SelfCheckWithNothingFound)
{
    VideoFake::install();
    VideoFake::running = false;
    root.file("dev/video-enc0", "");
    root.file("dev/videodec0", "");
    stubs.add("arecord", 0, "");
    stubs.add("aplay", 0, "card 1: something else\n");
    device_diag_handle_check(sock.get(), &to);
    EXPECT_EQ(reply_text(),
              R"({"cmd":"device_check_response","camera":{"detected":false,"name":"未检测到","message":"无可用 /dev/video* 设备"},)"
              R"("mic":{"detected":false,"name":"未检测到","message":"无 USB Audio 设备"},)"
              R"("speaker":{"detected":false,"name":"未检测到","message":"无音频输出设备"},)"
              R"("browser":{"detected":false,"name":"未运行","message":"chromium 进程不存在"}})");
}

TEST_F(Diag, BrowserControl)
{
    VideoFake::install();
    stubs.add("pkill");
    VideoFake::running = false;
    device_diag_handle_browser_ctrl(sock.get(), &to, "reopen");
    EXPECT_EQ(reply_text(), R"({"cmd":"browser_reopen_result","success":false,"message":"重开失败，浏览器未运行或无 URL"})");
    device_diag_handle_browser_ctrl(sock.get(), &to, "refresh");
    EXPECT_EQ(reply_text(), R"({"cmd":"browser_refresh_result","success":false,"message":"刷新失败，浏览器未运行"})");
    EXPECT_TRUE(stubs.calls("pkill").empty());

    VideoFake::running = true;
    device_diag_handle_browser_ctrl(sock.get(), &to, "refresh");
    EXPECT_EQ(reply_text(), R"({"cmd":"browser_refresh_result","success":true,"message":"浏览器已刷新"})");
    device_diag_handle_browser_ctrl(sock.get(), &to, "reopen");
    EXPECT_EQ(reply_text(), R"({"cmd":"browser_reopen_result","success":true,"message":"浏览器已重新打开"})");
    EXPECT_EQ(stubs.calls("pkill"), (std::vector<std::vector<std::string>>{{"-f", "chromium-browser"}}));
    EXPECT_EQ(VideoFake::calls, (std::vector<std::string>{"refresh", "begin", "switch " + VideoFake::url, "end"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备调试: 浏览器控制 op=reopen success=1"));
}

TEST_F(Diag, StreamDebugByMode)
{
    VideoFake::install();
    static std::atomic<int> rebinds{0};
    rebinds = 0;
    device_diag_set_agent_rebind([] { rebinds++; });
    VideoFake::mpp = true;
    VideoFake::running = true;
    stream_debug_handle_mode_query(sock.get(), &to);
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_mode_response","mode":"c_lang"})");
    json_ptr upd(cJSON_Parse(R"({"url":"https://other/?dev="})"));
    stream_debug_handle_url_update(sock.get(), &to, upd.get());
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_result","success":false,"message":"当前为 C 语言推流，不支持切换网址，请修改设备配置"})");
    EXPECT_EQ(rebinds.load(), 0);
    stream_debug_handle_url_query(sock.get(), &to);
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_response","success":false,"running":false,"message":"当前为 C 语言推流，不支持查询推流网址"})");
    EXPECT_EQ(rebinds.load(), 1);

    VideoFake::mpp = false;
    stream_debug_handle_mode_query(sock.get(), &to);
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_mode_response","mode":"webrtc"})");
    stream_debug_handle_url_update(sock.get(), &to, upd.get());
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_result","success":true,"message":"推流网址已切换","url":"https://other/?dev="})");
    EXPECT_EQ(rebinds.load(), 2);
    VideoFake::switch_rc = -1;
    stream_debug_handle_url_update(sock.get(), &to, upd.get());
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_result","success":false,"message":"推流网址切换失败"})");
    VideoFake::switch_rc = 0;
    EXPECT_EQ(rebinds.load(), 3);
    json_ptr none(cJSON_Parse(R"({"url":""})"));
    stream_debug_handle_url_update(sock.get(), &to, none.get());
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_result","success":false,"message":"缺少有效的 url 字段"})");
    stream_debug_handle_url_query(sock.get(), &to);
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_response","success":true,"running":true,"url":"https://stream.example/live?dev=AB","message":"当前推流网址"})");
    VideoFake::running = false;
    stream_debug_handle_url_query(sock.get(), &to);
    EXPECT_EQ(reply_text(), R"({"cmd":"stream_url_response","success":true,"running":false,"url":"","message":"浏览器未启动"})");
    device_diag_set_agent_rebind(nullptr);
}

}  // namespace
