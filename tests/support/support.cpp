/*
 * Test helpers whose effects last as long as the object: a temporary directory removed with its
 * contents, stub commands put first in PATH that record each call, a log sink that collects lines,
 * and local port helpers. StubCommands keeps its scripts in its own TempDir, writes a recording
 * line ahead of each body and parses what the scripts append. StubCommands and LogCapture set
 * process-wide state on construction and reset it on destruction.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logger/logger.h"

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp fills in the X's in place, hence the writable copy; an empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vc-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    // readable by services that drop root (mosquitto)
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& rel, const std::string& content) const
{
    std::string p = path_ + "/" + rel;
    // Parent folders of rel are created first; the full path comes back.
    fs::create_directories(fs::path(p).parent_path());
    write_file(p, content);
    return p;
}

std::string TempDir::sub(const std::string& rel) const
{
    std::string p = path_ + "/" + rel;
    fs::create_directories(p);
    return p;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as empty, so calls finds none before a stub has run.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat, so a dangling symbolic link still counts.
    return lstat(path.c_str(), &st) == 0;
}

// Each call is one line: the argument count, then every argument as
// " <bytes>:<text>", so spaces, quotes and newlines survive.
static const char* kRecordLine =
    "#!/bin/sh\n"
    "export LC_ALL=C\n"
    "{ printf '%s' \"$#\"; for a in \"$@\"; do printf ' %s:%s' \"${#a}\" \"$a\"; done; printf '\\n'; } "
    ">> \"$(dirname \"$0\")/.$(basename \"$0\").calls\"\n";

StubCommands::StubCommands()
{
    const char* p = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, and that fallback is what the destructor writes
    // back.
    old_path_ = p ? p : "/usr/bin:/bin";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

StubCommands::~StubCommands() { setenv("PATH", old_path_.c_str(), 1); }

void StubCommands::add(const std::string& name, int status, const std::string& out)
{
    // The output sits in a hidden file beside the stub and is printed with cat, so its bytes come
    // out unchanged.
    std::string body;
    if (!out.empty()) {
        dir_.file("." + name + ".out", out);
        body += "cat \"$(dirname \"$0\")/." + name + ".out\"\n";
    }
    body += "exit " + std::to_string(status) + "\n";
    add_script(name, body);
}

void StubCommands::add_script(const std::string& name, const std::string& body)
{
    // The recording line runs before the body, so a call is recorded even when the body exits
    // early.
    std::string p = dir_.file(name, std::string(kRecordLine) + body);
    chmod(p.c_str(), 0755);
}

std::vector<std::vector<std::string>> StubCommands::calls(const std::string& name) const
{
    std::vector<std::vector<std::string>> out;
    std::string rec = read_file(dir_.path() + "/." + name + ".calls");
    size_t pos = 0;
    // A stub that runs in the background may be writing its record right
    // now, in several pieces: an unfinished last record is not a call yet.
    while (pos < rec.size()) {
        // A call foo a "b c" is recorded as 2 1:a 3:b c and parsed back as a and b c; LC_ALL=C
        // makes each length count bytes, as substr does here.
        size_t sp = rec.find_first_of(" \n", pos);
        if (sp == std::string::npos)
            break;
        int argc = std::stoi(rec.substr(pos, sp - pos));
        pos = sp;
        std::vector<std::string> args;
        for (int i = 0; i < argc; i++) {
            pos++;  // the blank
            size_t colon = rec.find(':', pos);
            // A missing colon, an empty length or a length past the end is a record still being
            // written; the calls complete so far are returned.
            if (colon == std::string::npos || colon == pos)
                return out;
            size_t len = std::stoul(rec.substr(pos, colon - pos));
            if (colon + 1 + len > rec.size())
                return out;
            args.push_back(rec.substr(colon + 1, len));
            pos = colon + 1 + len;
        }
        if (pos >= rec.size() || rec[pos] != '\n')
            return out;
        pos++;  // the newline
        out.push_back(std::move(args));
    }
    return out;
}

LogCapture::LogCapture()
{
    // The lock lets lines be read while the logger adds them; the sink captures this, and the
    // destructor clears it.
    logger_set_test_sink([this](int level, const std::string& msg) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(level, msg);
    });
}

LogCapture::~LogCapture() { logger_set_test_sink(nullptr); }

std::vector<std::pair<int, std::string>> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

// Exact text at that level; has_text matches a substring and count exact text, both at any level.
bool LogCapture::has(int level, const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
        if (l.first == level && l.second == text)
            return true;
    return false;
}

bool LogCapture::has_text(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
        if (l.second.find(text) != std::string::npos)
            return true;
    return false;
}

int LogCapture::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
        if (l.second == text)
            n++;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}

static int free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; the number is read back and the socket closed, leaving the
    // port unbound for the caller.
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int free_tcp_port() { return free_port(SOCK_STREAM); }

bool tcp_port_accepts(const std::string& ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // A blocking connect: true once a listener at ip:port completed the handshake.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
int free_udp_port() { return free_port(SOCK_DGRAM); }

SilentPort::SilentPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    // Listens on a kernel-chosen loopback port but nothing here accepts or reads, so connects
    // complete in the backlog and then hear nothing.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("silent port: cannot listen");
    port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort() { close(fd_); }

}  // namespace testsupport
