/*
 * Lets a test act as a serial device on the master side of a pseudo-terminal whose slave side the
 * program under test opens. The pair owns both descriptors and the links it made to the slave's
 * name. read, drain, send and deliver go through the master, while deliver, stall, resume and
 * fill_input also inspect or steer the slave's queues. unplug closes only the master and marks it
 * -1, which read and drain check.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

std::string hex(const std::string& data)
{
    std::string out;
    char buf[4];
    for (unsigned char c : data) {
        // Two uppercase hex digits; four bytes leave room for the null.
        snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty())
            out += ' ';
        out += buf;
    }
    return out;
}

PtyPair::PtyPair()
{
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Close-on-exec keeps spawned programs from holding copies of either side, which would keep
    // the device side open after unplug.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    name_ = name;
    // no echo back to the master, no translation before the program
    // under test sets its own modes
    termios tio;
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
}

PtyPair::~PtyPair()
{
    // the links first: none may point at the number once it is free
    for (const std::string& link : links_) {
        std::error_code ec;
        // Only links still pointing at this pty go; one replaced since is left alone.
        if (std::filesystem::read_symlink(link, ec) == name_)
            std::filesystem::remove(link, ec);
    }
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

void PtyPair::link_as(const std::string& path) const
{
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(path).parent_path());
    std::error_code ec;
    fs::remove(path, ec);
    fs::create_symlink(name_, path);
    links_.push_back(path);
}

std::string PtyPair::read(size_t n, int timeout_ms) const
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (out.size() < n && master_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{master_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Asks for at most the bytes still missing, so nothing past n is consumed; a poll timeout
        // or interruption loops back to the deadline check.
        ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string PtyPair::drain(int quiet_ms) const
{
    std::string out;
    char buf[4096];
    while (master_ >= 0) {
        pollfd pfd{master_, POLLIN, 0};
        if (poll(&pfd, 1, quiet_ms) <= 0)
            break;
        ssize_t got = ::read(master_, buf, sizeof buf);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool PtyPair::send(const std::string& data) const
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PtyPair::deliver(const std::string& data, int timeout_ms) const
{
    int before = 0;
    // FIONREAD counts bytes waiting in the slave's input: with 3 queued and 5 sent it waits for 8
    // or more. If the program reads meanwhile the count may never get there, giving false.
    ioctl(slave_, FIONREAD, &before);
    if (!send(data))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int queued = 0;
        ioctl(slave_, FIONREAD, &queued);
        if (queued >= before + static_cast<int>(data.size()))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PtyPair::stall() const { tcflow(slave_, TCOOFF); }

void PtyPair::resume() const { tcflow(slave_, TCOON); }

void PtyPair::fill_input() const
{
    // The master's line discipline holds what it has not read (4095 bytes,
    // N_TTY_BUF_SIZE less one); what comes beyond waits in the driver of
    // the slave side, which has room for about 16 KB more.
    const std::string filler(8192, static_cast<char>(0xAA));
    const int flags = fcntl(slave_, F_GETFL);
    fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    // Non-blocking for this write only, so a driver that takes less than 8192 bytes gives a short
    // write instead of a hang.
    const ssize_t n = ::write(slave_, filler.data(), filler.size());
    fcntl(slave_, F_SETFL, flags);
    if (n != static_cast<ssize_t>(filler.size()))
        throw std::runtime_error("the pty's driver took less than the filler");
    // until the line discipline took what it can
    int held = -1;
    // Settled means an unchanged count over ten 5 ms samples in a row; then some but not all
    // filler must have reached the master, the rest held in the slave's driver.
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int now = 0;
        ioctl(master_, FIONREAD, &now);
        quiet = now == held ? quiet + 1 : 0;
        held = now;
    }
    if (held <= 0 || held >= static_cast<int>(filler.size()))
        throw std::runtime_error("the pty's input never filled");
}

void PtyPair::unplug()
{
    if (master_ >= 0)
        close(master_);
    // -1 also keeps the destructor from closing the number again.
    master_ = -1;
}

}  // namespace testsupport
