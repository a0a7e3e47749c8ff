/*
 * Spawns a child with posix_spawnp and tracks it until it is reaped. start() builds the
 * environment, optionally pipes stdin and stdout or sends stdout and stderr to a file opened for
 * appending, resets the child's signal mask and dispositions, and can put it in its own process
 * group. running(), wait() and stop() all reap through waitpid and record the decoded status in
 * reaped(), which also kills what is left of the group. The destructor closes stdin, stops the
 * child with SIGTERM and a two-second grace, then closes the pipes.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/support.h"

extern char** environ;

namespace testsupport {

namespace {

// An exit code as is, a signal as 128 plus its number (SIGKILL, 9, gives 137), anything else -1.
int decode(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// Each inherited variable whose "NAME=" matches an extra is dropped and the extras appended, so
// "PATH=/x" replaces PATH; an extra without '=' replaces nothing and is just added.
std::vector<std::string> merged_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string cur(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && cur.compare(0, eq + 1, x, 0, eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            env.push_back(cur);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
{
    start(argv, options);
}

// Closing stdin first lets a child that reads it see end of file before SIGTERM arrives.
ChildProcess::~ChildProcess()
{
    close_stdin();
    if (pid_ > 0)
        stop(SIGTERM, 2000);
    close_pipes();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options)
{
    // No second child while one is live, and nothing to run without argv.
    if (pid_ > 0 || argv.empty())
        return false;
    // Pipes of an earlier child are closed before new ones replace them.
    close_pipes();
    started_ = false;
    status_ = -1;
    own_group_ = options.own_group;
    output_file_ = options.output_file;

    std::vector<std::string> env = merged_env(options.env);
    std::vector<std::string> args = argv;
    // These pointers point into env and args, which must stay alive until posix_spawnp returns.
    std::vector<char*> c_env, c_argv;
    for (std::string& s : env)
        c_env.push_back(s.data());
    c_env.push_back(nullptr);
    for (std::string& s : args)
        c_argv.push_back(s.data());
    c_argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (options.pipe_stdio && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) {
        close_fd(in[0]);
        close_fd(in[1]);
        return false;
    }
    int out_fd = -1;
    if (!options.output_file.empty()) {
        // Appending keeps the output of earlier runs, which the broker's log offset relies on
        // across restarts.
        out_fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out_fd < 0) {
            for (int* fd : {&in[0], &in[1], &out[0], &out[1]})
                close_fd(*fd);
            return false;
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With pipes, stdout goes to the pipe and only stderr to the file; without them stdin reads
    // /dev/null.
    if (options.pipe_stdio) {
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    }
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);

    // The test's blocked or ignored signals are not the child's.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handling of every signal, so the child does not inherit the test's
    // blocked or ignored signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's own pid its group id, which lets stop() and reaped() signal
        // -pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, c_argv[0], &fa, &attr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends and keeps only the write end of stdin and the read end of
    // stdout; O_CLOEXEC keeps them out of other children.
    close_fd(out_fd);
    close_fd(in[0]);
    close_fd(out[1]);
    if (rc != 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        return false;
    }
    // Without pipe_stdio both stay -1.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    pid_ = pid;
    started_ = true;
    return true;
}

void ChildProcess::reaped(int raw_status)
{
    status_ = decode(raw_status);
    // What it left behind in its group goes with it.
    if (own_group_)
        ::kill(-pid_, SIGKILL);
    pid_ = -1;
}

bool ChildProcess::running()
{
    // One poll with no wait, which also reaps a child that has already exited.
    return pid_ > 0 && wait(0) < 0;
}

int ChildProcess::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st;
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            reaped(st);
            return status_;
        }
        // A waitpid error other than an interrupt leaves status_ as it was, -1 unless an earlier
        // reap set it.
        if (w < 0 && errno != EINTR) {
            // Not ours to reap any more (reaped elsewhere): treat as gone.
            pid_ = -1;
            return status_;
        }
        // A timeout returns -1 and leaves the child tracked and running.
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::stop(int sig, int grace_ms)
{
    if (pid_ <= 0)
        return status_;
    ::kill(own_group_ ? -pid_ : pid_, sig);
    // SIGKILL needs no grace period; any other signal gets grace_ms, and a status of zero or more
    // means the child exited in time.
    int st = sig == SIGKILL ? -1 : wait(grace_ms);
    if (st >= 0)
        return st;
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    int raw;
    pid_t w;
    // After SIGKILL the wait blocks until the child is gone, retried when a signal interrupts it.
    while ((w = waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid_)
        reaped(raw);
    else
        pid_ = -1;
    return status_;
}

std::string ChildProcess::output() const
{
    // Only file output is read; piped stdout is not captured here.
    return output_file_.empty() ? std::string() : read_file(output_file_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::close_pipes()
{
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
}

}  // namespace testsupport
