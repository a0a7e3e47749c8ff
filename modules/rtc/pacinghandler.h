// Last link of a video track's outgoing chain: holds every RTP packet and
// releases them from a worker-pool timer at a set rate, with a burst
// allowance of a few intervals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "rtc/mediahandler.h"
#include "rtc/threadpool.h"

namespace rtc {

class PacingHandler final : public MediaHandler {
public:
    PacingHandler(double bitsPerSecond, std::chrono::milliseconds interval,
                  std::shared_ptr<Scheduler> scheduler = nullptr);

    void outgoing(message_vector& messages, const message_callback& send) override;

    // Arms the release task unless one is pending.
    void schedule(const message_callback& send);
    // Takes effect at the next release run.
    void setBitrate(double bitsPerSecond);
    // Drops every held packet; returns how many.
    uint64_t clear();
    void getQueueStats(uint64_t* packets, uint64_t* bytes) const;

    double rate() const { return rate_.load(); }  // bytes per second
    double budget() const;

private:
    void run(const message_callback& send);

    std::atomic<bool> scheduled_{false};
    std::atomic<double> rate_;
    double budget_ = 0;
    const int64_t intervalMs_;
    std::chrono::nanoseconds lastRun_{0};  // since the clock's epoch
    mutable std::mutex mutex_;
    std::deque<message_ptr> queue_;
    uint64_t queuedBytes_ = 0;
    std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace rtc
