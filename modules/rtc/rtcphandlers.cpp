/*
 * Implements four media handlers on top of the RTP/RTCP helpers. Two of them watch outgoing RTP:
 * RtcpSrReporter counts it to write sender reports, and RtcpNackResponder keeps it in a bounded
 * ring, Storage, to resend on request. The other two watch incoming RTCP: PliHandler and
 * RembHandler turn key-frame requests and bitrate estimates into callbacks. Incoming compounds are
 * split by forEachRtcpPacket, and each handler picks out the packets it understands. The stateful
 * handlers guard their state with mutexes and send only after releasing them; messages pass on
 * unchanged.
 */
#include "rtc/rtcphandlers.h"

#include <limits>

#include "rtc/rtp.h"

namespace rtc {

namespace {
// Ticks of a clock of `rate` Hz in `d` (negative for a negative span),
// modulo 2^32; seconds and remainder apart so that long spans cannot
// overflow.
uint32_t rtpTicks(std::chrono::nanoseconds d, uint32_t rate)
{
    const int64_t ns = d.count();
    // C++ division truncates toward zero, so for a negative span both parts are negative and the
    // unsigned wrap still yields the right value modulo 2^32. For example, 1.5 s at 90000 Hz gives
    // 90000 + 45000 = 135000.
    const int64_t s = ns / 1000000000, rest = ns % 1000000000;
    return uint32_t(uint64_t(s) * rate + uint64_t(rest * int64_t(rate) / 1000000000));
}

// Feedback packets of every well-formed compound among the messages.
template <typename F>
void forEachRtcpPacket(const message_vector& messages, F f)
{
    // Reused across messages; split clears it each time.
    std::vector<rtcp::Packet> packets;
    for (const auto& m : messages) {
        if (!m || m->type != Message::Control)
            continue;
        // A malformed compound is skipped whole, while the other messages are still read.
        if (!rtcp::split(m->bytes(), m->size(), &packets))
            continue;
        for (const auto& p : packets)
            f(p);
    }
}
}  // namespace

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config,
                               std::shared_ptr<Scheduler> scheduler)
    : config_(std::move(config)), scheduler_(scheduler ? std::move(scheduler) : Scheduler::system())
{
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send)
{
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = scheduler_->now();
        const auto wall = scheduler_->wallNow();
        bool any = false;
        for (const auto& m : messages) {
            rtp::Header h;
            // Only RTP that parses counts; RTCP and other messages pass uncounted.
            if (!m || m->type != Message::Binary || !rtp::parse(m->bytes(), m->size(), &h))
                continue;
            any = true;
            ++packets_;
            // Both counters wrap modulo 2^32, as the SR fields do.
            octets_ += uint32_t(h.payloadSize);
            // Packets of one frame share a timestamp, so only the first packet of each frame sets
            // its time.
            if (!haveTimestamp_ || h.timestamp != lastTimestamp_) {
                haveTimestamp_ = true;
                lastTimestamp_ = h.timestamp;
                // The frame's own sampling instant when the sender gave
                // one; else the moment it passes here.
                lastTimestampTime_ = m->frameInfo && m->frameInfo->captureTime ? *m->frameInfo->captureTime : now;
            }
        }
        // The first report waits for a batch that carries RTP; after that, a batch without RTP may
        // still bring a due report.
        if (!haveTimestamp_ || (!any && !reported_))
            return;
        // At most one report per second, measured on the scheduler's monotonic clock.
        if (reported_ && now - lastReport_ < std::chrono::seconds(1))
            return;
        reported_ = true;
        lastReport_ = now;
        // Both fields mark this instant: the wall clock now, and the last
        // frame's timestamp moved on by the time since it was sampled.
        const uint32_t rtpTs = lastTimestamp_ + rtpTicks(now - lastTimestampTime_, config_->clockRate);
        const auto wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
        report = rtcp::senderReport(config_->ssrc, rtcp::ntpTime(wallUs), rtpTs, packets_, octets_, config_->cname);
    }
    // Sent after the lock is released, so a callback that re-enters this handler cannot deadlock
    // on mutex_.
    if (send)
        send(make_message(report.data(), report.size(), Message::Control));
}

uint32_t RtcpSrReporter::packetCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

uint32_t RtcpSrReporter::payloadOctets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return octets_;
}

// A size of 0 becomes 1, so the ring always has a slot.
RtcpNackResponder::Storage::Storage(size_t maxSize) : maxSize_(maxSize ? maxSize : 1)
{
    // Capped so that a very large limit does not allocate everything up front; the vector grows as
    // packets arrive.
    ring_.reserve(std::min<size_t>(maxSize_, 4096));
}

void RtcpNackResponder::Storage::store(message_ptr packet, uint16_t sequence)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slot;
    // Grows until full, then overwrites the oldest slot, the one after the newest, and clears its
    // resend state.
    if (ring_.size() < maxSize_) {
        ring_.push_back(Slot{});
        slot = ring_.size() - 1;
    } else {
        slot = count_ == 0 ? 0 : (newest_ + 1) % ring_.size();
    }
    ring_[slot] = Slot{std::move(packet), sequence, false, {}};
    newest_ = slot;
    count_ = std::min(count_ + 1, maxSize_);
}

const RtcpNackResponder::Storage::Slot* RtcpNackResponder::Storage::find(uint16_t sequence) const
{
    // Callers hold mutex_; find itself does not lock.
    if (count_ == 0)
        return nullptr;
    // Packets are stored in sequence order, so the slot follows from the
    // distance to the newest one; fall back to a scan if not.
    uint16_t back = uint16_t(ring_[newest_].sequence - sequence);
    // Example: with the newest sequence 1000 in slot 5, a request for 998 gives back 2, so slot 3.
    // Since back < count_ ≤ ring size, the index arithmetic never goes below zero.
    if (back < count_) {
        size_t slot = (newest_ + ring_.size() - back) % ring_.size();
        if (ring_[slot].packet && ring_[slot].sequence == sequence)
            return &ring_[slot];
    }
    for (const auto& s : ring_)
        if (s.packet && s.sequence == sequence)
            return &s;
    return nullptr;
}

RtcpNackResponder::Storage::Slot* RtcpNackResponder::Storage::find(uint16_t sequence)
{
    return const_cast<Slot*>(static_cast<const Storage*>(this)->find(sequence));
}

message_ptr RtcpNackResponder::Storage::get(uint16_t sequence) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* s = find(sequence);
    return s ? s->packet : nullptr;
}

message_ptr RtcpNackResponder::Storage::takeForResend(uint16_t sequence, Scheduler::clock::time_point now,
                                                      Scheduler::clock::duration interval)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* s = find(sequence);
    // The first resend of a slot is always allowed; later ones need `interval` to have passed.
    if (!s || (s->resent && now - s->lastResent < interval))
        return nullptr;
    s->resent = true;
    s->lastResent = now;
    return s->packet;
}

void RtcpNackResponder::Storage::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.clear();
    newest_ = 0;
    count_ = 0;
}

size_t RtcpNackResponder::Storage::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

RtcpNackResponder::RtcpNackResponder(size_t maxSize, std::shared_ptr<Scheduler> scheduler)
    : storage_(std::make_shared<Storage>(maxSize)),
      scheduler_(scheduler ? std::move(scheduler) : Scheduler::system())
{
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback& send)
{
    for (const auto& m : messages) {
        rtp::Header h;
        if (m && m->type == Message::Binary && rtp::parse(m->bytes(), m->size(), &h))
            storage_->store(m, h.sequence);
    }
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send)
{
    // Each sequence number once, however often the NACKs of these messages
    // name it.
    std::vector<uint16_t> wanted;
    forEachRtcpPacket(messages, [&](const rtcp::Packet& p) {
        for (uint16_t seq : rtcp::nackSequences(p))
            wanted.push_back(seq);
    });
    // Without a NACK, no budget time is taken and no lock is held.
    if (wanted.empty())
        return;
    // One flag per possible sequence number, for deduplication.
    std::vector<bool> seen(65536, false);
    const auto now = scheduler_->now();
    std::vector<message_ptr> resend;
    {
        // This lock is taken before the storage lock inside takeForResend.
        std::lock_guard<std::mutex> lock(budgetMutex_);
        if (budgetStarted_) {
            // Token bucket: for example, 20 ms since the last NACK adds 2500 bytes, up to
            // ResendBurstBytes. The first NACK finds the bucket full.
            double refill = std::chrono::duration<double>(now - budgetTime_).count() * double(ResendBytesPerSecond);
            if (refill > 0)
                budget_ = std::min(double(ResendBurstBytes), budget_ + refill);
        }
        budgetStarted_ = true;
        budgetTime_ = now;
        for (uint16_t seq : wanted) {
            if (seen[seq])
                continue;
            seen[seq] = true;
            // The last packet may drive the budget negative; the deficit is repaid by later
            // refills.
            if (budget_ <= 0)
                break;
            if (auto packet = storage_->takeForResend(seq, now, ResendInterval)) {
                budget_ -= double(packet->size());
                resend.push_back(std::move(packet));
            }
        }
    }
    // Resends leave after both locks are released.
    if (send)
        for (auto& packet : resend)
            send(packet);
}

void RtcpNackResponder::clear()
{
    storage_->clear();
}

size_t RtcpNackResponder::storedPackets() const
{
    return storage_->size();
}

PliHandler::PliHandler(std::function<void()> onPli) : onPli_(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback& send)
{
    // Any number of PLI or FIR packets in one batch gives a single callback.
    bool requested = false;
    forEachRtcpPacket(messages, [&](const rtcp::Packet& p) {
        if (rtcp::isPli(p) || rtcp::isFir(p))
            requested = true;
    });
    if (requested && onPli_)
        onPli_();
}

RembHandler::RembHandler(std::function<void(unsigned int)> onRemb) : onRemb_(std::move(onRemb)) {}

void RembHandler::incoming(message_vector& messages, const message_callback& send)
{
    std::vector<unsigned int> rates;
    forEachRtcpPacket(messages, [&](const rtcp::Packet& p) {
        if (auto remb = rtcp::parseRemb(p))
            rates.push_back(unsigned(std::min<uint64_t>(remb->bitrate, std::numeric_limits<unsigned>::max())));
    });
    // Callbacks run after all messages are parsed, one per REMB, in order.
    if (onRemb_)
        for (unsigned r : rates)
            onRemb_(r);
}

}  // namespace rtc
