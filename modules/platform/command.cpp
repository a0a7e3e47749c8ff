#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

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

}  // namespace

command_result_t run_command(const std::vector<std::string>& argv, const command_options_t& options)
{
    command_result_t result;
    if (argv.empty() || argv[0].empty())
        return result;

    int pipefd[2] = {-1, -1};
    if (options.capture_output && pipe2(pipefd, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int devnull = -1;
    if (options.capture_output) {
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
        if (options.merge_stderr)
            posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
    }
    if (options.detach) {
        devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            posix_spawn_file_actions_adddup2(&fa, devnull, STDIN_FILENO);
            if (!options.capture_output) {
                posix_spawn_file_actions_adddup2(&fa, devnull, STDOUT_FILENO);
                posix_spawn_file_actions_adddup2(&fa, devnull, STDERR_FILENO);
            }
        }
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.detach)
        flags |= POSIX_SPAWN_SETSID;
    else
        flags |= POSIX_SPAWN_SETPGROUP;  // own group, so a timeout kills its children too
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args = c_argv(argv);
    std::vector<std::string> env_s = child_env(options.extra_env);
    std::vector<char*> envp = c_argv(env_s);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (devnull >= 0)
        close(devnull);
    if (pipefd[1] >= 0)
        close(pipefd[1]);
    if (rc != 0) {
        if (pipefd[0] >= 0)
            close(pipefd[0]);
        result.start_error = rc;
        return result;  // status -1: could not start
    }

    if (options.detach) {
        // Reap it by its own pid when it ends, never anyone else's child.
        std::thread([pid] {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        if (pipefd[0] >= 0)
            close(pipefd[0]);
        result.status = 0;
        return result;
    }

    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(options.timeout_ms < 0 ? 0 : options.timeout_ms);
    auto remaining = [&]() -> int {
        if (options.timeout_ms < 0)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left);
    };

    if (pipefd[0] >= 0) {
        char buf[4096];
        for (;;) {
            pollfd p{pipefd[0], POLLIN, 0};
            int wait = remaining();
            int n = poll(&p, 1, wait);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                result.timed_out = true;
                break;
            }
            ssize_t r = read(pipefd[0], buf, sizeof buf);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            size_t room = options.max_output > result.output.size() ? options.max_output - result.output.size() : 0;
            result.output.append(buf, static_cast<size_t>(r) < room ? static_cast<size_t>(r) : room);
        }
        close(pipefd[0]);
    }

    int st = 0;
    for (;;) {
        if (result.timed_out) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            result.status = decode_status(st);
            return result;
        }
        pid_t w = waitpid(pid, &st, options.timeout_ms < 0 ? 0 : WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            return result;
        if (w == 0) {
            if (remaining() == 0)
                result.timed_out = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result.status = decode_status(st);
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
