// A child program that a test starts and stops itself (a broker, the
// controller): spawned without a shell, its output captured in a file,
// reaped by its own pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // stops it when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Looks argv[0] up on PATH. extra_env entries are "NAME=value".
    // Standard output and error go to output_file (appended) or /dev/null.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               const std::string& output_file = "");
    bool running();
    // Exit status (0-255, or 128+N for signal N) once it ended within
    // timeout_ms, else -1 and it keeps running.
    int wait(int timeout_ms);
    // SIGTERM, then SIGKILL after grace_ms; the exit status.
    int stop(int grace_ms = 5000);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace testsupport
