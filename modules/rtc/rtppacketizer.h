// Packetizers: the head of a sending track's chain. They turn each frame
// message into RTP packets that all carry the frame's timestamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc/mediahandler.h"

namespace rtc {

// The RTP identity of a sending track, shared by its packetizer and its
// sender reporter. `timestamp` is the timestamp of the next frame that
// arrives without one of its own (rtcSetTrackRtpTimestamp sets it), and
// `captureTime` that frame's sampling instant on the steady clock in
// nanoseconds (rtcSetTrackCaptureTime; kNoCaptureTime: unknown), which
// the packetizer takes for that one frame.
struct RtpPacketizationConfig {
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate,
                           uint16_t sequenceNumber, uint32_t timestamp)
        : ssrc(ssrc), cname(std::move(cname)), payloadType(payloadType), clockRate(clockRate),
          startTimestamp(timestamp), timestamp(timestamp), sequenceNumber(sequenceNumber)
    {
    }

    const uint32_t ssrc;
    const std::string cname;
    const uint8_t payloadType;
    const uint32_t clockRate;
    const uint32_t startTimestamp;
    std::atomic<uint32_t> timestamp;
    std::atomic<uint16_t> sequenceNumber;  // of the next packet
    static constexpr int64_t kNoCaptureTime = INT64_MIN;
    std::atomic<int64_t> captureTime{kNoCaptureTime};
};

class RtpPacketizer : public MediaHandler {
public:
    static constexpr size_t DefaultMaxFragmentSize = 1200;

    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);
    const std::shared_ptr<RtpPacketizationConfig>& config() const { return config_; }

    // Frames (Binary messages) become packets; anything else passes.
    void outgoing(message_vector& messages, const message_callback& send) override;

    // One RTP payload: up to two header bytes, then a slice of the frame.
    struct Fragment {
        uint8_t prefix[2] = {0, 0};
        uint8_t prefixSize = 0;
        const uint8_t* data = nullptr;
        size_t size = 0;
    };

protected:
    // The RTP payloads of one frame, in order; they point into the frame.
    virtual std::vector<Fragment> fragment(const uint8_t* data, size_t size) = 0;
    // The marker bit of the last packet of a frame.
    virtual bool markLastPacket() const { return true; }

private:
    std::shared_ptr<RtpPacketizationConfig> config_;
    std::mutex mutex_;  // one frame's sequence numbers stay together
};

// RFC 6184, packetization mode 1: one NAL unit per packet up to the
// fragment size, FU-A above it, the marker on the last packet of the
// access unit.
class H264RtpPacketizer final : public RtpPacketizer {
public:
    enum class Separator {
        Length,              // 4-byte big-endian length before each NAL unit
        LongStartSequence,   // 00 00 00 01
        ShortStartSequence,  // 00 00 01
        StartSequence,       // either
    };

    H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                      size_t maxFragmentSize = DefaultMaxFragmentSize);

    // (offset, size) of every NAL unit of an access unit.
    static std::vector<std::pair<size_t, size_t>> splitNalUnits(const uint8_t* data, size_t size,
                                                                Separator separator);

protected:
    std::vector<Fragment> fragment(const uint8_t* data, size_t size) override;

private:
    const Separator separator_;
    const size_t maxFragmentSize_;
};

// RFC 7587: one Opus frame per packet, no marker.
class OpusRtpPacketizer final : public RtpPacketizer {
public:
    explicit OpusRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);

protected:
    std::vector<Fragment> fragment(const uint8_t* data, size_t size) override;
    bool markLastPacket() const override { return false; }
};

}  // namespace rtc
