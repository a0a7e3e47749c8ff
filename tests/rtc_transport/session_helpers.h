// Test helpers around rtc::transport::Session: a listener that records
// everything, and two sessions wired to each other in one process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/transport.h"

namespace transport_test {

using rtc::transport::State;

class Recorder : public rtc::transport::Listener {
public:
    void on_local_candidate(const std::string& candidate) override;
    void on_gathering_done() override;
    void on_state(State state) override;
    void on_rtcp(const uint8_t* data, size_t len) override;
    void on_rtp(const uint8_t* data, size_t len) override;

    // Forwarded to on every local candidate, after recording (or instead
    // of it, when it returns false).
    void set_candidate_sink(std::function<void(const std::string&)> sink);
    // Runs on each state, on the thread that reports it.
    void set_state_hook(std::function<void(State)> hook);

    bool wait_state(State s, int timeout_ms);
    bool wait_gathered(int timeout_ms);
    bool wait(const std::function<bool()>& pred, int timeout_ms);

    std::vector<State> states() const;
    std::vector<std::string> candidates() const;
    std::vector<std::vector<uint8_t>> rtp() const;
    std::vector<std::vector<uint8_t>> rtcp() const;
    // The RTCP packets from index `from` on.
    std::vector<std::vector<uint8_t>> rtcp_since(size_t from) const;
    int closed_count() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<State> states_;
    std::vector<std::string> candidates_;
    bool gathered_ = false;
    std::vector<std::vector<uint8_t>> rtp_, rtcp_;
    std::function<void(const std::string&)> sink_;
    std::function<void(State)> hook_;
};

const char* state_text(State s);

// Loopback-only configuration.
rtc::transport::Config loopback_config();

// Remote parameters for `to` taken from `from`'s local ones.
rtc::transport::RemoteParams remote_of(const rtc::transport::Session& from, rtc::transport::DtlsRole role_of_to,
                                      bool sctp);

// A minimal RTP packet: version 2, the payload type, sequence, timestamp,
// SSRC and `payload` bytes of a counting pattern.
std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload);
// A receiver report with no report blocks.
std::vector<uint8_t> rtcp_receiver_report(uint32_t ssrc);

}  // namespace transport_test
