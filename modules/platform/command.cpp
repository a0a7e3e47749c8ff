#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/delay.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

// How often a child with a timeout is checked for its end.
constexpr int kWaitPollMs = 5;

int decode_status(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

std::vector<char*> c_argv(const std::vector<std::string>& v)
{
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const std::string& s : v)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> child_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view cur(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && cur.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) {
                replaced = true;
                break;
            }
        }
        if (!replaced)
            env.emplace_back(cur);
    }
    for (const std::string& x : extra)
        env.push_back(x);
    return env;
}

// The caller's timeout as a point on the monotonic clock.
class deadline_t {
public:
    explicit deadline_t(int timeout_ms)
        : forever_(timeout_ms < 0), at_(get_monotonic_millis() + (timeout_ms < 0 ? 0 : timeout_ms))
    {
    }
    bool forever() const { return forever_; }
    // Milliseconds left (0 once passed), -1 without a timeout: poll's form.
    int remaining_ms() const
    {
        if (forever_)
            return -1;
        int64_t left = at_ - get_monotonic_millis();
        return left < 0 ? 0 : static_cast<int>(left);
    }

private:
    bool forever_;
    int64_t at_;
};

// posix_spawn's two option records, destroyed on every path.
struct spawn_setup_t {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    spawn_setup_t()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~spawn_setup_t()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup_t(const spawn_setup_t&) = delete;
    spawn_setup_t& operator=(const spawn_setup_t&) = delete;
};

struct child_t {
    pid_t pid = -1;
    unique_fd output;  // read end of the child's standard output, when captured
    int start_error = 0;  // what posix_spawnp answered when it failed
};

// Standard output (and error) into the pipe when captured; a detached child
// reads nothing and, uncaptured, writes nowhere; a quiet one writes nowhere
// but into the pipe.
void set_child_streams(spawn_setup_t& setup, const command_options_t& options, int pipe_in, int devnull)
{
    if (options.capture_output) {
        posix_spawn_file_actions_adddup2(&setup.actions, pipe_in, STDOUT_FILENO);
        if (options.merge_stderr)
            posix_spawn_file_actions_adddup2(&setup.actions, pipe_in, STDERR_FILENO);
    }
    if (devnull < 0)
        return;
    if (options.detach)
        posix_spawn_file_actions_adddup2(&setup.actions, devnull, STDIN_FILENO);
    if (!options.capture_output)
        posix_spawn_file_actions_adddup2(&setup.actions, devnull, STDOUT_FILENO);
    if (!options.capture_output || !options.merge_stderr)
        posix_spawn_file_actions_adddup2(&setup.actions, devnull, STDERR_FILENO);
}

// Default signals and an empty mask; a session of its own when detached,
// else a group of its own, so a timeout kills its children too.
void set_child_attributes(spawn_setup_t& setup, const command_options_t& options)
{
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= options.detach ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setpgroup(&setup.attr, 0);
}

// Starts argv from PATH. False when it could not be started.
bool spawn_child(const std::vector<std::string>& argv, const command_options_t& options, child_t* child)
{
    unique_fd pipe_out, pipe_in;
    if (options.capture_output) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        pipe_out.reset(p[0]);
        pipe_in.reset(p[1]);
    }
    unique_fd devnull;
    if (options.detach || options.quiet)
        devnull.reset(open("/dev/null", O_RDWR | O_CLOEXEC));

    spawn_setup_t setup;
    set_child_streams(setup, options, pipe_in.get(), devnull.get());
    set_child_attributes(setup, options);
    if (options.cwd_fd >= 0 && posix_spawn_file_actions_addfchdir_np(&setup.actions, options.cwd_fd) != 0)
        return false;

    std::vector<char*> args = c_argv(argv);
    std::vector<std::string> env_s = child_env(options.extra_env);
    std::vector<char*> envp = c_argv(env_s);
    if (int rc = posix_spawnp(&child->pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data()); rc != 0) {
        child->start_error = rc;
        return false;
    }
    child->output = std::move(pipe_out);
    return true;
}

// Reaps a detached child by its own pid when it ends, never anyone else's.
void reap_in_background(pid_t pid)
{
    std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Reads until the child closes its output or the deadline passes (then
// true). Bytes beyond max_output are read and dropped.
bool read_output(int fd, const command_options_t& options, const deadline_t& deadline, std::string* out)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, deadline.remaining_ms());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        size_t room = options.max_output > out->size() ? options.max_output - out->size() : 0;
        out->append(buf, static_cast<size_t>(r) < room ? static_cast<size_t>(r) : room);
    }
}

// Kills the child's group and the child, and reaps it.
int kill_and_reap(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return decode_status(st);
}

// Waits for the child's end; past the deadline it is killed. The status, or
// -1 when it cannot be waited for.
int wait_child(pid_t pid, const deadline_t& deadline, bool* timed_out)
{
    for (;;) {
        if (*timed_out)
            return kill_and_reap(pid);
        int st = 0;
        pid_t w = waitpid(pid, &st, deadline.forever() ? 0 : WNOHANG);
        if (w == pid)
            return decode_status(st);
        if (w < 0 && errno != EINTR)
            return -1;
        if (w == 0) {
            if (deadline.remaining_ms() == 0)
                *timed_out = true;
            else
                delay_ms(kWaitPollMs);
        }
    }
}

}  // namespace

command_result_t run_command(const std::vector<std::string>& argv, const command_options_t& options)
{
    command_result_t result;
    if (argv.empty() || argv[0].empty())
        return result;
    child_t child;
    if (!spawn_child(argv, options, &child)) {
        result.start_error = child.start_error;
        return result;  // status -1: could not start
    }
    if (options.detach) {
        reap_in_background(child.pid);
        result.status = 0;
        return result;
    }
    deadline_t deadline(options.timeout_ms);
    if (child.output) {
        result.timed_out = read_output(child.output.get(), options, deadline, &result.output);
        child.output.reset();
    }
    result.status = wait_child(child.pid, deadline, &result.timed_out);
    return result;
}

int run_status(const std::vector<std::string>& argv, int timeout_ms)
{
    command_options_t o;
    o.timeout_ms = timeout_ms;
    return run_command(argv, o).status;
}

std::string shell_quote(std::string_view value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
