/*
 * A token-bucket pacer. outgoing() moves packets into a locked queue and arms a release task on
 * the scheduler. run() refills a byte budget from the elapsed time, sends queued packets through
 * send while budget remains, and rearms itself while packets are left. scheduled_ keeps it to one
 * pending task.
 */
#include "rtc/pacinghandler.h"

#include <algorithm>

namespace rtc {

// The 0.125 factor turns bits into bytes: 1,000,000 bit/s gives rate_ 125,000 bytes per second.
// Without a scheduler the system one is used.
PacingHandler::PacingHandler(double bitsPerSecond, std::chrono::milliseconds interval,
                             std::shared_ptr<Scheduler> scheduler)
    : rate_(bitsPerSecond * 0.125), intervalMs_(interval.count()),
      scheduler_(scheduler ? std::move(scheduler) : Scheduler::system())
{
}

void PacingHandler::outgoing(message_vector& messages, const message_callback& send)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& m : messages) {
            if (!m)
                continue;
            queuedBytes_ += m->size();
            queue_.push_back(std::move(m));
        }
        messages.clear();
    }
    schedule(send);
}

void PacingHandler::schedule(const message_callback& send)
{
    if (scheduled_.exchange(true))
        return;
    std::weak_ptr<MediaHandler> weak = weak_from_this();
    auto when = scheduler_->now() + std::chrono::milliseconds(intervalMs_);
    // The task holds only a weak reference, so a handler destroyed before it fires is skipped.
    scheduler_->schedule(when, [weak, send]() {
        if (auto self = std::static_pointer_cast<PacingHandler>(weak.lock()))
            self->run(send);
    });
}

void PacingHandler::run(const message_callback& send)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.store(false);
    const double rate = rate_.load();
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(scheduler_->now().time_since_epoch());
    // A clock step backwards earns nothing rather than a negative budget.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - lastRun_).count());

    // The burst cap is five intervals, at least 25 ms. At 125,000 bytes/s and a 20 ms interval the
    // window is 100 ms, so the budget tops out at 12,500 bytes; a 5 ms interval gives 25 ms and
    // 3,125 bytes. lastRun_ starts at zero, so the first run begins with the full cap.
    const int64_t window = intervalMs_ * 5 <= 24 ? 25 : intervalMs_ * 5;
    budget_ = std::min(rate * double(window) / 1000.0, budget_ + elapsed * rate);
    lastRun_ = now;

    // A packet goes whenever the budget is positive, so the budget can end negative and later
    // refills pay off the overdraft. send runs with mutex_ held.
    while (!queue_.empty() && budget_ > 0) {
        message_ptr m = std::move(queue_.front());
        queue_.pop_front();
        const size_t size = m->size();
        queuedBytes_ -= std::min<uint64_t>(queuedBytes_, size);
        budget_ -= double(size);
        if (send)
            send(std::move(m));
    }
    if (!queue_.empty())
        schedule(send);
}

void PacingHandler::setBitrate(double bitsPerSecond)
{
    rate_.store(bitsPerSecond * 0.125);
}

uint64_t PacingHandler::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = queue_.size();
    queue_.clear();
    budget_ = 0;
    queuedBytes_ = 0;
    return n;
}

void PacingHandler::getQueueStats(uint64_t* packets, uint64_t* bytes) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets)
        *packets = queue_.size();
    if (bytes)
        *bytes = queuedBytes_;
}

double PacingHandler::budget() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}

}  // namespace rtc
