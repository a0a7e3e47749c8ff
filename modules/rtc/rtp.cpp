/*
 * Reads and writes RTP headers and RTCP compounds straight from byte buffers in network order.
 * Each reader first checks the lengths it will touch, and refuses or stops at anything that does
 * not fit. split yields Packet views that point into the caller's buffer, so the buffer must
 * outlive them. The per-type readers (NACK, PLI, FIR, REMB, report blocks) take such views;
 * targets and filterFor combine them to route a compound by SSRC. ntpTime and senderReport build
 * the one packet this code sends.
 */
#include "rtc/rtp.h"

#include <algorithm>

namespace rtc {
namespace rtp {

bool parse(const uint8_t* data, size_t size, Header* out)
{
    // The top two bits are the version.
    if (!data || size < kHeaderSize || (data[0] >> 6) != 2)
        return false;
    size_t csrc = data[0] & 0x0F;
    // Each CSRC takes 4 bytes after the fixed header.
    size_t header = kHeaderSize + 4 * csrc;
    if (size < header)
        return false;
    if (data[0] & 0x10) {
        if (size < header + 4)
            return false;
        // The extension length counts 32-bit words after its own 4-byte header.
        size_t words = load16(data + header + 2);
        header += 4 + 4 * words;
        if (size < header)
            return false;
    }
    size_t padding = 0;
    if (data[0] & 0x20) {
        // The last octet counts the padding, itself included, and it must fit after the header.
        // For example, size 100, header 12 and padding 8 give a payload of 80.
        padding = data[size - 1];
        if (padding == 0 || padding > size - header)
            return false;
    }
    // `out` is written only when the whole packet is valid.
    out->marker = data[1] & 0x80;
    out->payloadType = data[1] & 0x7F;
    out->sequence = load16(data + 2);
    out->timestamp = load32(data + 4);
    out->ssrc = load32(data + 8);
    out->headerSize = header;
    out->payloadSize = size - header - padding;
    return true;
}

void writeHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                 uint32_t ssrc)
{
    // Version 2, without padding, extension or CSRCs; `out` must hold kHeaderSize bytes.
    out[0] = 0x80;
    out[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
    store16(out + 2, sequence);
    store32(out + 4, timestamp);
    store32(out + 8, ssrc);
}

bool isRtcp(const uint8_t* data, size_t size)
{
    // The whole second octet is compared, marker bit included.
    return data && size >= 2 && (data[0] >> 6) == 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace rtp

namespace rtcp {

bool split(const uint8_t* data, size_t size, std::vector<Packet>* out)
{
    out->clear();
    if (!data)
        return false;
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < 4 || (data[pos] >> 6) != 2) {
            out->clear();
            return false;
        }
        // The length field is in 32-bit words minus one: 6 means 28 bytes.
        size_t len = (size_t(load16(data + pos + 2)) + 1) * 4;
        if (len > size - pos) {
            out->clear();
            return false;
        }
        size_t body = len;
        if (data[pos] & 0x20) {
            size_t padding = data[pos + len - 1];
            // The padding may not reach into the 4-byte header.
            if (padding == 0 || padding > len - 4) {
                out->clear();
                return false;
            }
            body -= padding;
        }
        // The low five bits are the count, subtype or format, depending on the type.
        out->push_back(Packet{data[pos + 1], uint8_t(data[pos] & 0x1F), data + pos, body});
        pos += len;
    }
    // An empty buffer yields false.
    return !out->empty();
}

std::optional<uint32_t> mediaSsrc(const Packet& p)
{
    if ((p.type != RTPFB && p.type != PSFB) || p.size < 12)
        return std::nullopt;
    // In the feedback header, the sender SSRC is at offset 4 and the media SSRC at offset 8.
    return load32(p.data + 8);
}

std::vector<uint32_t> reportBlockSsrcs(const Packet& p)
{
    std::vector<uint32_t> out;
    size_t first;
    // SR blocks follow the 8-byte header and 20 bytes of sender info; RR blocks follow the header
    // alone. A truncated block ends the list without failing it.
    if (p.type == SR)
        first = 28;
    else if (p.type == RR)
        first = 8;
    else
        return out;
    for (size_t i = 0; i < p.count; ++i) {
        size_t at = first + 24 * i;
        if (at + 24 > p.size)
            break;
        out.push_back(load32(p.data + at));
    }
    return out;
}

std::vector<uint16_t> nackSequences(const Packet& p)
{
    std::vector<uint16_t> out;
    if (p.type != RTPFB || p.count != RTPFB_NACK || p.size < 16)
        return out;
    // Each 4-byte entry asks for PID and, for each set bit i of BLP, PID+i+1, modulo 2^16. For
    // example, PID 100 with BLP 0x0005 yields 100, 101 and 103. Repeats are not removed.
    for (size_t at = 12; at + 4 <= p.size; at += 4) {
        uint16_t pid = load16(p.data + at);
        uint16_t blp = load16(p.data + at + 2);
        out.push_back(pid);
        for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit))
                out.push_back(uint16_t(pid + bit + 1));
    }
    return out;
}

bool isPli(const Packet& p)
{
    return p.type == PSFB && p.count == PSFB_PLI && p.size >= 12;
}

bool isFir(const Packet& p)
{
    // A FIR must hold at least one 8-byte entry after its 12-byte header.
    if (p.type == PSFB && p.count == PSFB_FIR)
        return p.size >= 20;
    return p.type == FIR_LEGACY && p.size >= 8;
}

std::vector<uint32_t> firSsrcs(const Packet& p)
{
    std::vector<uint32_t> out;
    if (p.type != PSFB || p.count != PSFB_FIR)
        return out;
    // The SSRC is the first word of each entry.
    for (size_t at = 12; at + 8 <= p.size; at += 8)
        out.push_back(load32(p.data + at));
    return out;
}

std::optional<Remb> parseRemb(const Packet& p)
{
    if (p.type != PSFB || p.count != PSFB_AFB || p.size < 20)
        return std::nullopt;
    const uint8_t* fci = p.data + 12;
    if (fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B')
        return std::nullopt;
    size_t n = fci[4];
    // The SSRC list begins at byte 20.
    if (20 + 4 * n > p.size)
        return std::nullopt;
    // A 6-bit exponent and an 18-bit mantissa: exponent 3 with mantissa 1000 gives 8000 bit/s.
    unsigned exp = fci[5] >> 2;
    uint64_t mantissa = (uint64_t(fci[5] & 0x03) << 16) | (uint64_t(fci[6]) << 8) | fci[7];
    Remb r;
    // 18-bit mantissa: shifts past 46 cannot be held; such a value means
    // "no limit" anyway.
    r.bitrate = exp > 46 ? UINT64_MAX : mantissa << exp;
    for (size_t i = 0; i < n; ++i)
        r.ssrcs.push_back(load32(fci + 8 + 4 * i));
    return r;
}

std::vector<uint32_t> targets(const Packet& p)
{
    std::vector<uint32_t> out;
    switch (p.type) {
    case SR:
    case RR:
        return reportBlockSsrcs(p);
    case PSFB:
        if (p.count == PSFB_AFB) {
            if (auto remb = parseRemb(p))
                return remb->ssrcs;
        }
        // A PSFB that is neither REMB nor FIR falls through to the media SSRC.
        if (p.count == PSFB_FIR)
            return firSsrcs(p);
        [[fallthrough]];
    case RTPFB:
        if (auto media = mediaSsrc(p); media && *media != 0)
            out.push_back(*media);
        return out;
    default:
        return out;
    }
}

std::vector<uint8_t> filterFor(const uint8_t* data, size_t size, uint32_t ssrc)
{
    std::vector<uint8_t> out;
    std::vector<Packet> packets;
    if (!split(data, size, &packets))
        return out;
    for (const auto& p : packets) {
        auto t = targets(p);
        // A packet that names no SSRC is kept.
        if (!t.empty() && std::find(t.begin(), t.end(), ssrc) == t.end())
            continue;
        // Taken from the header, since Packet.size leaves out the padding.
        size_t full = (size_t(load16(p.data + 2)) + 1) * 4;  // padding included
        out.insert(out.end(), p.data, p.data + full);
    }
    return out;
}

uint64_t ntpTime(int64_t unixMicros)
{
    constexpr uint64_t kEpochOffset = 2208988800ULL;  // 1900 to 1970
    if (unixMicros < 0)
        unixMicros = 0;
    uint64_t secs = uint64_t(unixMicros / 1000000) + kEpochOffset;
    // The fraction is in units of 2^-32 s: 500000 µs gives 2^31.
    uint64_t frac = (uint64_t(unixMicros % 1000000) << 32) / 1000000;
    return secs << 32 | frac;
}

std::vector<uint8_t> senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp, uint32_t packetCount,
                                  uint32_t octetCount, const std::string& cname)
{
    // Capped because the SDES item length is one octet.
    size_t nameLen = std::min<size_t>(cname.size(), 255);
    // Chunk: SSRC, CNAME item, at least one null octet, padded to 32 bits.
    size_t chunk = 4 + 2 + nameLen + 1;
    // For example, a 16-character name gives 23, rounded to 24; the whole report is then 56 bytes.
    chunk = (chunk + 3) & ~size_t(3);
    // Zero-filled, which supplies the terminating null octets.
    std::vector<uint8_t> out(28 + 4 + chunk, 0);
    uint8_t* p = out.data();
    p[0] = 0x80;
    p[1] = SR;
    store16(p + 2, 6);
    store32(p + 4, ssrc);
    store32(p + 8, uint32_t(ntp >> 32));
    store32(p + 12, uint32_t(ntp));
    store32(p + 16, rtpTimestamp);
    store32(p + 20, packetCount);
    store32(p + 24, octetCount);
    uint8_t* s = p + 28;
    // 0x81 is version 2 with a single chunk.
    s[0] = 0x81;
    s[1] = SDES;
    store16(s + 2, uint16_t((4 + chunk) / 4 - 1));
    store32(s + 4, ssrc);
    s[8] = 1;  // CNAME
    s[9] = uint8_t(nameLen);
    for (size_t i = 0; i < nameLen; ++i)
        s[10 + i] = uint8_t(cname[i]);
    return out;
}

}  // namespace rtcp
}  // namespace rtc
