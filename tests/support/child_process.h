// A child program that a test starts and stops itself (a broker, a TURN
// server, the controller, a GStreamer pipeline, a peer script): spawned
// without a shell, its signals reset, reaped by its own pid.
//
//   ChildProcess p;
//   p.start({"mosquitto", "-c", conf}, {.output_file = dir.path() + "/log"});
//   ...
//   EXPECT_EQ(p.stop(SIGINT, 10000), 0);  // the signal, then SIGKILL after the grace
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
    // "NAME=value"; replaces an inherited variable of that name.
    std::vector<std::string> env{};
    // Standard output and error are appended to this file; empty: they go
    // where the test's own go.
    std::string output_file{};
    // Its own process group: stop() and the end of the leader reach what
    // it started (chromedriver, a browser).
    bool own_group = false;
    // Standard input and output become pipes to us (stdin_fd/stdout_fd);
    // standard error still goes to output_file. Else stdin is /dev/null.
    bool pipe_stdio = false;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts at once; started() tells whether it did.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();  // stop(SIGTERM, 2000) when still running; pipes closed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Looks argv[0] up on PATH. False when it could not be spawned or one
    // is still running.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // Spawned by the last start() (it may have ended since).
    bool started() const { return started_; }
    bool running();
    // Exit status (0-255, or 128+N for signal N) once it ended within
    // timeout_ms, else -1 and it keeps running.
    int wait(int timeout_ms);
    // Sends sig (to the group when it has its own), waits grace_ms for the
    // end, then SIGKILL; the exit status. An ended child gives its status.
    int stop(int sig = SIGTERM, int grace_ms = 5000);
    // SIGKILL at once; the exit status.
    int kill_now() { return stop(SIGKILL, 0); }
    // The running child's pid, or -1.
    pid_t pid() const { return pid_; }
    // What output_file holds so far.
    std::string output() const;

    // With pipe_stdio: our ends, or -1. They stay open until destruction
    // (a reader thread may be on stdout), stdin until close_stdin().
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    // End of input for the child (many peers quit on it).
    void close_stdin();

private:
    void reaped(int raw_status);
    void close_pipes();

    pid_t pid_ = -1;
    bool started_ = false;
    bool own_group_ = false;
    int status_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string output_file_;
};

}  // namespace testsupport
