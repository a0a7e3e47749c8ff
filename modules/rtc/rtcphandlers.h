// RTCP handlers of a sending track: sender reports, retransmission on
// NACK, key-frame requests and bandwidth estimates from the receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/mediahandler.h"
#include "rtc/rtppacketizer.h"
#include "rtc/threadpool.h"

namespace rtc {

// Counts the packets and payload octets that pass and sends an SR with an
// SDES CNAME chunk with the first packet and then at most once a second.
// The NTP and RTP times of a report mark one instant, the report's own: the
// last frame's timestamp belongs to its capture instant when the sender
// gave one (rtcSetTrackCaptureTime), else to the moment it passed here.
class RtcpSrReporter final : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config,
                            std::shared_ptr<Scheduler> scheduler = nullptr);

    void outgoing(message_vector& messages, const message_callback& send) override;

    uint32_t packetCount() const;
    uint32_t payloadOctets() const;

private:
    std::shared_ptr<RtpPacketizationConfig> config_;
    std::shared_ptr<Scheduler> scheduler_;
    mutable std::mutex mutex_;
    uint32_t packets_ = 0;
    uint32_t octets_ = 0;
    bool haveTimestamp_ = false;
    uint32_t lastTimestamp_ = 0;
    Scheduler::clock::time_point lastTimestampTime_;
    bool reported_ = false;
    Scheduler::clock::time_point lastReport_;
};

// Keeps the last packets sent and sends them again when the receiver
// reports them lost (generic NACK, RFC 4585). A NACK is outside input that
// can name one packet thousands of times: each stored packet goes out at
// most once per NACK and once per ResendInterval, and the resent bytes stay
// within ResendBytesPerSecond (a bucket of ResendBurstBytes).
class RtcpNackResponder final : public MediaHandler {
public:
    static constexpr size_t DefaultMaxSize = 512;
    static constexpr std::chrono::milliseconds ResendInterval{50};
    static constexpr size_t ResendBytesPerSecond = 125000;  // 1 Mbit/s
    static constexpr size_t ResendBurstBytes = 32000;

    class Storage {
    public:
        explicit Storage(size_t maxSize);
        void store(message_ptr packet, uint16_t sequence);
        message_ptr get(uint16_t sequence) const;
        // The packet, unless it was resent less than `interval` before `now`;
        // it then counts as resent at `now`.
        message_ptr takeForResend(uint16_t sequence, Scheduler::clock::time_point now,
                                  Scheduler::clock::duration interval);
        void clear();
        size_t size() const;

    private:
        struct Slot {
            message_ptr packet;
            uint16_t sequence = 0;
            bool resent = false;
            Scheduler::clock::time_point lastResent;
        };
        Slot* find(uint16_t sequence);
        const Slot* find(uint16_t sequence) const;
        const size_t maxSize_;
        mutable std::mutex mutex_;
        std::vector<Slot> ring_;  // in the order stored; grows to maxSize_
        size_t newest_ = 0;       // slot of the newest packet
        size_t count_ = 0;
    };

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize, std::shared_ptr<Scheduler> scheduler = nullptr);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;

    // Forgets every stored packet: a later NACK finds nothing to resend.
    void clear();
    size_t storedPackets() const;

private:
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<Scheduler> scheduler_;
    std::mutex budgetMutex_;
    double budget_ = double(ResendBurstBytes);  // bytes that may go out now
    bool budgetStarted_ = false;
    Scheduler::clock::time_point budgetTime_;
};

// Calls back on a picture loss indication, a full intra request
// (RFC 5104) or the older PT 196 request: the receiver wants a key frame.
class PliHandler final : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);
    void incoming(message_vector& messages, const message_callback& send) override;

private:
    std::function<void()> onPli_;
};

// Calls back with the bitrate of every REMB report.
class RembHandler final : public MediaHandler {
public:
    explicit RembHandler(std::function<void(unsigned int)> onRemb);
    void incoming(message_vector& messages, const message_callback& send) override;

private:
    std::function<void(unsigned int)> onRemb_;
};

}  // namespace rtc
