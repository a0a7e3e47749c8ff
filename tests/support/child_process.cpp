#include "support/child_process.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "support/support.h"

extern char** environ;

namespace testsupport {

ScopedProcess::ScopedProcess(const std::vector<std::string>& argv, const std::string& log_path, bool pipe_io,
                           const std::vector<std::string>& extra_env)
    : log_path_(log_path)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe_io && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))
        return;
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_io ? in[0] : null_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, pipe_io ? out[1] : log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, log_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (const auto& x : extra_env)
        env.push_back(x);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data()) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (log_fd >= 0)
        close(log_fd);
    if (null_fd >= 0)
        close(null_fd);
    if (pipe_io) {
        close(in[0]);
        close(out[1]);
        if (pid_ > 0) {
            stdin_fd_ = in[1];
            stdout_fd_ = out[0];
        } else {
            close(in[1]);
            close(out[0]);
        }
    }
}

ScopedProcess::~ScopedProcess()
{
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0 && !reaped_) {
        // A polite end first (peers quit on end of input), then the group.
        for (int i = 0; i < 100 && running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill_now();
    }
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
}

bool ScopedProcess::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        ::kill(-pid_, SIGKILL);  // what it left behind in its group
        return false;
    }
    return true;
}

void ScopedProcess::kill_now()
{
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
}

std::string ScopedProcess::log() const
{
    return read_file(log_path_);
}

namespace {

const cJSON* find_path(const cJSON* root, const std::string& path)
{
    const cJSON* cur = root;
    size_t start = 0;
    while (cur && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        cur = cJSON_GetObjectItemCaseSensitive(cur, key.c_str());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return cur;
}

struct JsonDoc {
    cJSON* doc;
    explicit JsonDoc(const std::string& s) : doc(cJSON_Parse(s.c_str())) {}
    ~JsonDoc() { cJSON_Delete(doc); }
};

}  // namespace

std::string PeerMessage::str(const std::string& path) const
{
    JsonDoc d(json);
    const cJSON* v = find_path(d.doc, path);
    return cJSON_IsString(v) ? v->valuestring : "";
}

double PeerMessage::num(const std::string& path, double fallback) const
{
    JsonDoc d(json);
    const cJSON* v = find_path(d.doc, path);
    return cJSON_IsNumber(v) ? v->valuedouble : fallback;
}

bool PeerMessage::has(const std::string& path) const
{
    JsonDoc d(json);
    return find_path(d.doc, path) != nullptr;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& log_path,
                         const std::vector<std::string>& extra_env)
    : ScopedProcess(argv, log_path, true, extra_env)
{
    if (stdout_fd_ >= 0)
        reader_ = std::thread([this] { reader(); });
}

PeerProcess::~PeerProcess()
{
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);  // the peer quits on end of input
        stdin_fd_ = -1;
    }
    for (int i = 0; i < 150 && running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill_now();
    if (reader_.joinable())
        reader_.join();
}

void PeerProcess::reader()
{
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            PeerMessage m;
            m.json = line;
            m.type = m.str("type");
            if (m.type.empty())
                continue;  // not ours (a library printing on stdout)
            {
                std::lock_guard<std::mutex> lock(mu_);
                messages_.push_back(m);
            }
            cv_.notify_all();
            deliver();
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
}

void PeerProcess::send(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "type", type.c_str());
    for (const auto& f : fields)
        cJSON_AddStringToObject(o, f.first.c_str(), f.second.c_str());
    char* text = cJSON_PrintUnformatted(o);
    std::string line = std::string(text) + "\n";
    cJSON_free(text);
    cJSON_Delete(o);
    std::lock_guard<std::mutex> lock(write_mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0 && stdin_fd_ >= 0) {
        ssize_t n = write(stdin_fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void PeerProcess::send_candidate(const std::string& candidate, int mline)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "type", "candidate");
    cJSON_AddStringToObject(o, "candidate", candidate.c_str());
    cJSON_AddNumberToObject(o, "sdpMLineIndex", mline);
    char* text = cJSON_PrintUnformatted(o);
    std::string line = std::string(text) + "\n";
    cJSON_free(text);
    cJSON_Delete(o);
    std::lock_guard<std::mutex> lock(write_mu_);
    if (stdin_fd_ >= 0 && write(stdin_fd_, line.data(), line.size()) < 0) {
        // the peer is gone; its log says why
    }
}

bool PeerProcess::wait_for(const std::string& type, PeerMessage* out, int timeout_ms,
                           const std::function<bool(const PeerMessage&)>& pred)
{
    std::unique_lock<std::mutex> lock(mu_);
    bool found = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& m : messages_) {
            if (m.type == type && (!pred || pred(m))) {
                if (out)
                    *out = m;
                return true;
            }
        }
        return eof_;
    });
    if (!found)
        return false;
    for (const auto& m : messages_)
        if (m.type == type && (!pred || pred(m)))
            return true;
    return false;  // the peer ended first
}

bool PeerProcess::wait_next(const std::string& type, PeerMessage* out, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mu_);
    const size_t seen = from == SIZE_MAX ? messages_.size() : from;
    bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (size_t i = seen; i < messages_.size(); i++)
            if (messages_[i].type == type)
                return true;
        return eof_;
    });
    if (!ok)
        return false;
    for (size_t i = seen; i < messages_.size(); i++) {
        if (messages_[i].type == type) {
            if (out)
                *out = messages_[i];
            return true;
        }
    }
    return false;
}

size_t PeerProcess::message_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
}

std::vector<PeerMessage> PeerProcess::messages() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

void PeerProcess::deliver()
{
    std::lock_guard<std::mutex> h(handler_mu_);
    for (;;) {
        PeerMessage m;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!handler_ || handled_ >= messages_.size())
                return;
            m = messages_[handled_++];
        }
        handler_(m);
    }
}

void PeerProcess::on_message(std::function<void(const PeerMessage&)> handler)
{
    {
        std::lock_guard<std::mutex> h(handler_mu_);
        std::lock_guard<std::mutex> lock(mu_);
        handler_ = std::move(handler);
    }
    deliver();
}

}  // namespace testsupport
