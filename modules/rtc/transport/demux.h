// What a datagram on the ICE component carries, from its first byte
// (RFC 7983) and, for RTP versus RTCP, its second (RFC 5761).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::transport {

enum class Packet { Stun, Dtls, Rtp, Rtcp, Other };

inline Packet classify_packet(const uint8_t* p, size_t len)
{
    if (len == 0)
        return Packet::Other;
    const uint8_t b = p[0];
    if (b <= 3)
        return Packet::Stun;
    if (b >= 20 && b <= 63)
        return Packet::Dtls;
    if (b >= 128 && b <= 191) {
        if (len < 2)
            return Packet::Other;
        // RTCP packet types 192..223 land on 64..95 once the marker bit is gone.
        const uint8_t pt = p[1] & 0x7f;
        return (pt >= 64 && pt <= 95) ? Packet::Rtcp : Packet::Rtp;
    }
    return Packet::Other;
}

}  // namespace rtc::transport
