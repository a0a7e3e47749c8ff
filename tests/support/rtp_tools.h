// RTP packetizing and RTCP feedback reading for media tests: enough of
// RFC 6184 (single NAL unit and FU-A) and RFC 7587 to feed a real
// receiver, and the feedback a receiver sends (RFC 4585, REMB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

class RtpPacketizer {
public:
    RtpPacketizer(uint8_t payload_type, uint32_t ssrc, uint16_t first_seq = 1000);
    // One access unit (Annex B) as packets of at most max_payload bytes of
    // payload; the marker is set on the last.
    std::vector<std::vector<uint8_t>> h264(const std::vector<uint8_t>& access_unit, uint32_t timestamp,
                                           size_t max_payload = 1100);
    // One Opus packet.
    std::vector<uint8_t> opus(const std::vector<uint8_t>& frame, uint32_t timestamp);
    uint32_t ssrc() const { return ssrc_; }

private:
    std::vector<uint8_t> packet(const uint8_t* payload, size_t len, uint32_t ts, bool marker,
                                const uint8_t* prefix = nullptr, size_t prefix_len = 0);
    uint8_t pt_;
    uint32_t ssrc_;
    uint16_t seq_;
};

uint16_t rtp_seq(const std::vector<uint8_t>& packet);

struct RtcpFeedback {
    int sender_reports = 0;
    int receiver_reports = 0;
    int plis = 0;
    int firs = 0;
    int nack_packets = 0;                // NACK feedback messages
    std::vector<uint16_t> nacked;        // every sequence number asked for
    std::vector<uint32_t> remb_bitrates; // bits per second, one per REMB
    int transport_cc = 0;                // transport-wide congestion control feedback messages
    int malformed = 0;
};

// Adds what one compound RTCP packet carries.
void read_rtcp(const uint8_t* data, size_t len, RtcpFeedback* out);

// Feedback as a receiver sends it (sender SSRC 0xAABBCCDD): a picture loss
// indication, and a REMB for one media SSRC.
std::vector<uint8_t> pli_packet(uint32_t media_ssrc);
std::vector<uint8_t> remb_packet(uint32_t bitrate, uint32_t media_ssrc);

}  // namespace testsupport
