// Test helper processes that live for a fixture's scope: a service (TURN
// server), or a peer that talks JSON lines over its stdin and stdout.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A child in its own process group, its output in a log file. The group is
// killed when the object goes.
class ScopedProcess {
public:
    // pipe_io: stdin and stdout become pipes to us; else stdin is /dev/null
    // and stdout joins stderr in the log.
    ScopedProcess(const std::vector<std::string>& argv, const std::string& log_path, bool pipe_io = false,
                 const std::vector<std::string>& extra_env = {});
    virtual ~ScopedProcess();
    ScopedProcess(const ScopedProcess&) = delete;
    ScopedProcess& operator=(const ScopedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool running();
    pid_t pid() const { return pid_; }
    // SIGKILL to the whole group, then reaped.
    void kill_now();
    std::string log() const;

protected:
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string log_path_;
};

// One JSON object a line from the child. Fields are read by dotted path
// ("inbound.video.nack-count").
struct PeerMessage {
    std::string type;
    std::string json;
    std::string str(const std::string& path) const;
    double num(const std::string& path, double fallback = -1) const;
    bool has(const std::string& path) const;
};

class PeerProcess : public ScopedProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& log_path,
                const std::vector<std::string>& extra_env = {});
    ~PeerProcess() override;

    // Sends {"type": type, key: value...} with string values.
    void send(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields = {});
    // {"type":"candidate","candidate":...,"sdpMLineIndex":mline}
    void send_candidate(const std::string& candidate, int mline);

    // Waits for a message of the type (one already received counts) that
    // also satisfies pred; the first such one is returned.
    bool wait_for(const std::string& type, PeerMessage* out, int timeout_ms,
                  const std::function<bool(const PeerMessage&)>& pred = {});
    // Messages of a type received from now on: waits for a fresh one.
    // With `from` (a message_count() taken earlier), messages from that
    // count on, so that a request's answer cannot slip by between sending
    // the request and waiting.
    bool wait_next(const std::string& type, PeerMessage* out, int timeout_ms, size_t from = SIZE_MAX);
    std::vector<PeerMessage> messages() const;
    size_t message_count() const;

    // Called for every message on the reader thread, after it is recorded;
    // messages that came before are replayed first. Setting another (or
    // none) waits for a call in progress.
    void on_message(std::function<void(const PeerMessage&)> handler);

private:
    void reader();
    void deliver();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PeerMessage> messages_;
    std::mutex handler_mu_;  // held around each call of the handler
    std::function<void(const PeerMessage&)> handler_;
    size_t handled_ = 0;     // messages the handler has seen
    bool eof_ = false;
    std::mutex write_mu_;
    std::thread reader_;
};

}  // namespace testsupport
