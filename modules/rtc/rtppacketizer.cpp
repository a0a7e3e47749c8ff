/*
 * Turns frame messages into RTP packets. `outgoing`, shared by both packetizers, asks the
 * codec-specific `fragment` for a frame's payload slices in order, then writes one packet per
 * slice: an RTP header with the next sequence number and the frame's timestamp, any prefix bytes,
 * then the slice. H.264 frames are first split into NAL units by `splitNalUnits` and cut into FU-A
 * pieces when too large; Opus frames become a single payload. The sequence number, pending
 * timestamp and capture time live in the config shared with the rest of the track.
 */
#include "rtc/rtppacketizer.h"

#include <cstring>

#include "rtc/log.h"
#include "rtc/rtp.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : config_(std::move(config)) {}

// Builds a new vector and swaps it in at the end, so on return `messages` holds each frame's
// packets where the frame was, with other messages kept in their place and null messages dropped.
void RtpPacketizer::outgoing(message_vector& messages, const message_callback& send)
{
    message_vector out;
    out.reserve(messages.size());
    for (auto& message : messages) {
        if (!message || message->type != Message::Binary) {
            if (message)
                out.push_back(std::move(message));
            continue;
        }
        std::shared_ptr<FrameInfo> info = message->frameInfo;
        // A frame without its own FrameInfo gets one from the config. exchange reads and clears
        // the capture time in one atomic step, so a capture time set once goes to one frame only,
        // while the timestamp is only read and stays for later frames until it is set again.
        if (!info) {
            const int64_t capture = config_->captureTime.exchange(RtpPacketizationConfig::kNoCaptureTime);
            std::optional<FrameInfo::clock::time_point> at;
            if (capture != RtpPacketizationConfig::kNoCaptureTime)
                at = FrameInfo::clock::time_point(std::chrono::nanoseconds(capture));
            info = std::make_shared<FrameInfo>(config_->timestamp.load(), at);
        }
        const uint32_t ts = info->timestamp;
        auto payloads = fragment(message->bytes(), message->size());
        // A frame that yields no payloads, such as an empty one, produces no packet at all.
        if (payloads.empty())
            continue;
        // Held from reading the sequence number to storing it back, so concurrent calls cannot
        // hand out the same numbers or interleave one frame's packets; the uint16_t counter wraps
        // from 65535 to 0.
        std::lock_guard<std::mutex> lock(mutex_);
        uint16_t seq = config_->sequenceNumber.load();
        for (size_t i = 0; i < payloads.size(); ++i) {
            const Fragment& f = payloads[i];
            auto packet = std::make_shared<Message>(rtp::kHeaderSize + f.prefixSize + f.size);
            // With three payloads only the packet at i == 2 carries the marker; the Opus
            // packetizer turns markers off entirely.
            bool marker = markLastPacket() && i + 1 == payloads.size();
            uint8_t* p = packet->bytes();
            rtp::writeHeader(p, marker, config_->payloadType, seq++, ts, config_->ssrc);
            p += rtp::kHeaderSize;
            for (size_t k = 0; k < f.prefixSize; ++k)
                *p++ = f.prefix[k];
            if (f.size)
                std::memcpy(p, f.data, f.size);
            // Every packet of a frame shares the same FrameInfo object.
            packet->frameInfo = info;
            out.push_back(std::move(packet));
        }
        config_->sequenceNumber.store(seq);
    }
    messages.swap(out);
}

H264RtpPacketizer::H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), separator_(separator),
      maxFragmentSize_(maxFragmentSize < 3 ? DefaultMaxFragmentSize : maxFragmentSize)
{
}

std::vector<std::pair<size_t, size_t>> H264RtpPacketizer::splitNalUnits(const uint8_t* data, size_t size,
                                                                        Separator separator)
{
    std::vector<std::pair<size_t, size_t>> units;
    // Offsets are relative to `data`, and empty units are never reported.
    if (!data || size == 0)
        return units;

    if (separator == Separator::Length) {
        size_t pos = 0;
        // Each unit is a 4-byte length followed by that many bytes. A length that overruns the
        // buffer stops the scan but keeps the units found so far; fewer than four leftover bytes
        // are ignored.
        while (size - pos >= 4) {
            size_t len = load32(data + pos);
            pos += 4;
            if (len > size - pos) {
                RTC_LOG_WARN("H264 NAL unit length %zu runs past the end of the frame", len);
                break;
            }
            if (len > 0)
                units.emplace_back(pos, len);
            pos += len;
        }
        return units;
    }

    // Start codes: 00 00 01, with a leading zero for the long form. Zero
    // bytes before a start code are trailing zeros of the previous unit.
    const bool longOnly = separator == Separator::LongStartSequence;
    // SIZE_MAX until the first start code, so bytes before it are never reported as a unit.
    size_t start = SIZE_MAX;
    size_t i = 0;
    auto finish = [&](size_t end) {
        if (start == SIZE_MAX)
            return;
        while (end > start && data[end - 1] == 0)
            --end;
        if (end > start)
            units.emplace_back(start, end - start);
    };
    // For 00 00 00 01 67 AA 00 00 01 68: at i = 1 a long code is found and a unit starts at 4; at
    // i = 6 a short code closes it, giving (4, 2), and the last unit is (9, 1). With
    // LongStartSequence the short code is skipped and the result is (4, 6).
    while (i + 3 <= size) {
        // memchr finds the zeros quickly; H.264 payload rarely has them.
        const void* z = std::memchr(data + i, 0, size - i - 2);
        if (!z)
            break;
        i = size_t(static_cast<const uint8_t*>(z) - data);
        if (data[i + 1] == 0 && data[i + 2] == 1) {
            bool isLong = i > 0 && data[i - 1] == 0;
            if (!longOnly || isLong) {
                finish(isLong ? i - 1 : i);
                start = i + 3;
                i += 3;
                continue;
            }
        }
        ++i;
    }
    // Closes the last unit at the end of the buffer, again dropping its trailing zeros.
    finish(size);
    return units;
}

std::vector<RtpPacketizer::Fragment> H264RtpPacketizer::fragment(const uint8_t* data, size_t size)
{
    std::vector<Fragment> payloads;
    for (auto [offset, len] : splitNalUnits(data, size, separator_)) {
        const uint8_t* nal = data + offset;
        // A NAL unit that fits goes out whole, with no prefix.
        if (len <= maxFragmentSize_) {
            Fragment f;
            f.data = nal;
            f.size = len;
            payloads.push_back(f);
            continue;
        }
        // FU-A: indicator (F, NRI, type 28), header (S, E, type), data.
        const uint8_t indicator = uint8_t((nal[0] & 0xE0) | 28);
        const uint8_t type = nal[0] & 0x1F;
        const size_t chunk = maxFragmentSize_ - 2;
        size_t pos = 1;
        while (pos < len) {
            size_t n = std::min(chunk, len - pos);
            Fragment f;
            f.prefix[0] = indicator;
            f.prefix[1] = type;
            if (pos == 1)
                f.prefix[1] |= 0x80;
            if (pos + n == len)
                f.prefix[1] |= 0x40;
            f.prefixSize = 2;
            f.data = nal + pos;
            f.size = n;
            payloads.push_back(f);
            pos += n;
        }
    }
    return payloads;
}

OpusRtpPacketizer::OpusRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
    : RtpPacketizer(std::move(config))
{
}

std::vector<RtpPacketizer::Fragment> OpusRtpPacketizer::fragment(const uint8_t* data, size_t size)
{
    std::vector<Fragment> payloads;
    // An empty frame gives no payload, so `outgoing` sends no packet for it.
    if (size == 0)
        return payloads;
    Fragment f;
    f.data = data;
    f.size = size;
    payloads.push_back(f);
    return payloads;
}

}  // namespace rtc
