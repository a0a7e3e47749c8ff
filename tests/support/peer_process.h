// A test peer as a child process that talks JSON lines over its stdin
// and stdout (see webrtc_peers.h), its standard error in a log file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

// One JSON object a line from the child. Fields are read by dotted path
// ("inbound.video.nack-count").
struct PeerMessage {
    std::string type;
    std::string json;
    std::string str(const std::string& path) const;
    double num(const std::string& path, double fallback = -1) const;
    bool has(const std::string& path) const;
};

// In its own process group; what it leaves behind is killed with it.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& log_path,
                const std::vector<std::string>& extra_env = {});
    // End of input first (peers quit on it), SIGKILL to the group after 3 s.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return child_.started(); }
    bool running() { return child_.running(); }
    // SIGKILL to the whole group, then reaped.
    void kill_now() { child_.kill_now(); }
    std::string log() const { return child_.output(); }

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

    ChildProcess child_;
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
