// Shared fixtures of the test suites.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh directory, removed with everything in it at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + rel, creating parent folders.
    std::string file(const std::string& rel, const std::string& content) const;
    std::string sub(const std::string& rel) const;  // a folder, created

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// Recording stand-ins for outside programs. Put first on PATH for the
// fixture's lifetime; each call appends its arguments to a record.
class StubCommands {
public:
    StubCommands();
    ~StubCommands();
    // A stub that records its call, prints `out` and exits with `status`.
    void add(const std::string& name, int status = 0, const std::string& out = "");
    // A stub with a shell body of its own after the recording line.
    void add_script(const std::string& name, const std::string& body);
    // Every recorded call of `name`, each as its argv without the name.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_path_;
};

// Every log line of the scope, with its level.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::pair<int, std::string>> lines() const;
    bool has(int level, const std::string& text) const;
    bool has_text(const std::string& text) const;
    int count(const std::string& text) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::pair<int, std::string>> lines_;
};

// A TCP port on loopback that nothing listens on right now.
int free_tcp_port();
int free_udp_port();
// True when something accepts a TCP connection on ip:port right now.
bool tcp_port_accepts(const std::string& ip, int port);

// A loopback TCP port that accepts connections (the kernel completes the
// handshake) and never reads or answers: a service that has gone silent.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Polls `pred` every 5 ms until it holds or `timeout_ms` passes. The
// default bound is for conditions that must come: generous, so a busy
// machine is slow but never fails; a wait that expects nothing passes its
// own short bound.
template <typename F>
bool eventually(F pred, int timeout_ms = 120000);

}  // namespace testsupport

#include "support/support_impl.h"
