// RTP (RFC 3550) and RTCP packet layouts. Every reader checks bounds:
// packets come from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

inline uint16_t load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t load32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void store32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

namespace rtp {

constexpr size_t kHeaderSize = 12;

struct Header {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t headerSize = 0;   // fixed header, CSRCs and extension
    size_t payloadSize = 0;  // without padding
};

// False for anything that is not a well-formed RTP version 2 packet.
bool parse(const uint8_t* data, size_t size, Header* out);
void writeHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                 uint32_t ssrc);

// RTP and RTCP share the port (RFC 5761): RTCP packet types 192..223.
bool isRtcp(const uint8_t* data, size_t size);

}  // namespace rtp

namespace rtcp {

enum PacketType : uint8_t {
    FIR_LEGACY = 196,  // full intra request of RFC 2032
    SR = 200,
    RR = 201,
    SDES = 202,
    BYE = 203,
    APP = 204,
    RTPFB = 205,
    PSFB = 206,
    XR = 207,
};

enum : uint8_t { RTPFB_NACK = 1, PSFB_PLI = 1, PSFB_FIR = 4, PSFB_AFB = 15 };

// One packet of a compound: `data` starts at its header, `size` excludes
// its padding.
struct Packet {
    uint8_t type = 0;
    uint8_t count = 0;  // RC / SC / FMT
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Splits a compound packet. The whole compound is refused (false, `out`
// cleared) when any packet is malformed or the lengths do not add up.
bool split(const uint8_t* data, size_t size, std::vector<Packet>* out);

// Feedback packets (RTPFB, PSFB): the SSRC of the media they are about.
std::optional<uint32_t> mediaSsrc(const Packet& p);
// SR / RR: the SSRCs of the report blocks.
std::vector<uint32_t> reportBlockSsrcs(const Packet& p);
// Generic NACK (RFC 4585): every sequence number asked for.
std::vector<uint16_t> nackSequences(const Packet& p);
bool isPli(const Packet& p);
// FIR of RFC 5104 (with at least one entry) or the older PT 196 packet.
bool isFir(const Packet& p);
std::vector<uint32_t> firSsrcs(const Packet& p);

struct Remb {
    uint64_t bitrate = 0;  // bits per second
    std::vector<uint32_t> ssrcs;
};
// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb).
std::optional<Remb> parseRemb(const Packet& p);

// The SSRCs a packet is about: report blocks, the media SSRC of feedback,
// the SSRCs of FIR entries and REMB. Empty when it names none (SDES, BYE,
// feedback about SSRC 0...): such a packet concerns every stream.
std::vector<uint32_t> targets(const Packet& p);
// The packets of a compound that concern `ssrc` (or every stream), as a
// new compound; empty when there are none or the compound is malformed.
std::vector<uint8_t> filterFor(const uint8_t* data, size_t size, uint32_t ssrc);

// NTP time (RFC 3550 4) of a wall-clock time in microseconds since 1970.
uint64_t ntpTime(int64_t unixMicros);

// SR without report blocks followed by an SDES CNAME chunk.
std::vector<uint8_t> senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp, uint32_t packetCount,
                                  uint32_t octetCount, const std::string& cname);

}  // namespace rtcp
}  // namespace rtc
