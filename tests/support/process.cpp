/*
 * Spawns a program without a shell under a merged environment and tracks it by pid alone. wait
 * polls waitpid and caches the decoded status, stop escalates from SIGTERM to SIGKILL, and the
 * destructor stops a child not yet reaped. pid_ above zero means unreaped; after reaping it is -1
 * and status_ keeps the result for later calls.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Shell-style: an exit code as is, death by signal N as 128+N (SIGKILL, 9, gives 137), anything
// else -1.
int decode(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (pid_ > 0)
        stop(2000);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                         const std::string& output_file)
{
    if (pid_ > 0 || argv.empty())
        return false;
    std::vector<std::string> env;
    // Inherited entries whose NAME= matches an extra are dropped and the extras appended, so
    // PATH=/x replaces PATH; an extra without '=' replaces nothing.
    for (char** e = environ; e && *e; ++e) {
        std::string cur(*e);
        bool replaced = false;
        for (const std::string& x : extra_env) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && cur.compare(0, eq + 1, x, 0, eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            env.push_back(cur);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> c_env, c_argv;
    for (std::string& s : env)
        c_env.push_back(s.data());
    c_env.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string& s : args)
        c_argv.push_back(s.data());
    c_argv.push_back(nullptr);

    // If opening fails the child keeps the parent's output and error; O_CLOEXEC keeps this
    // descriptor out of the child except as the dup2 targets.
    int out = output_file.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // No blocked signals and default handling for all, so the runner's masks and ignored signals
    // do not carry over into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, c_argv[0], &fa, &attr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (out >= 0)
        close(out);
    if (rc != 0)
        return false;
    pid_ = pid;
    status_ = -1;
    return true;
}

bool ChildProcess::running() { return wait(0) < 0 && pid_ > 0; }

int ChildProcess::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st;
        // Polls every 5 ms, and a timeout of 0 checks once. EINTR retries; any other error forgets
        // the pid and returns the earlier status.
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            status_ = decode(st);
            pid_ = -1;
            return status_;
        }
        if (w < 0 && errno != EINTR) {
            pid_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::stop(int grace_ms)
{
    if (pid_ <= 0)
        return status_;
    kill(pid_, SIGTERM);
    int st = wait(grace_ms);
    if (st >= 0)
        return st;
    kill(pid_, SIGKILL);
    return wait(10000);
}

}  // namespace testsupport
