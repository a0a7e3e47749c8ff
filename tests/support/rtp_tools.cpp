/*
 * Builds RTP packets with a 12-byte fixed header from one packetizer's payload type, SSRC and
 * running sequence number. Each H.264 NAL goes whole or as FU-A fragments, and each Opus frame as
 * one packet. read_rtcp goes the other way, walking a compound RTCP packet block by block into
 * RtcpFeedback counters. pli_packet and remb_packet build feedback in the layout read_rtcp parses.
 */
#include "support/rtp_tools.h"

#include <algorithm>

#include "support/media_clips.h"

namespace testsupport {

RtpPacketizer::RtpPacketizer(uint8_t payload_type, uint32_t ssrc, uint16_t first_seq)
    : pt_(payload_type), ssrc_(ssrc), seq_(first_seq)
{
}

std::vector<uint8_t> RtpPacketizer::packet(const uint8_t* payload, size_t len, uint32_t ts, bool marker,
                                           const uint8_t* prefix, size_t prefix_len)
{
    // Version 2 with no padding, extension or CSRCs; the sequence number goes out big-endian and
    // then advances, wrapping after 65535.
    std::vector<uint8_t> p(12);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt_ & 0x7f));
    p[2] = static_cast<uint8_t>(seq_ >> 8);
    p[3] = static_cast<uint8_t>(seq_);
    seq_++;
    for (int i = 0; i < 4; i++) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
    }
    if (prefix)
        p.insert(p.end(), prefix, prefix + prefix_len);
    p.insert(p.end(), payload, payload + len);
    return p;
}

std::vector<std::vector<uint8_t>> RtpPacketizer::h264(const std::vector<uint8_t>& au, uint32_t ts,
                                                      size_t max_payload)
{
    std::vector<std::vector<uint8_t>> out;
    auto nals = split_annexb(au);
    for (size_t n = 0; n < nals.size(); n++) {
        const auto& nal = nals[n];
        if (nal.empty() || (nal[0] & 0x1f) == 9)
            continue;  // the delimiter means nothing on RTP
        // Marker only with the access unit's last NAL; if that one was skipped, the OR after the
        // loop still marks the last packet.
        bool last_nal = n + 1 == nals.size();
        if (nal.size() <= max_payload) {
            out.push_back(packet(nal.data(), nal.size(), ts, last_nal));
            continue;
        }
        // FU-A: indicator keeps F and NRI with type 28; the header carries
        // start/end bits and the NAL type.
        const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | 28);
        const uint8_t type = nal[0] & 0x1f;
        // Fragments start after the NAL header byte, whose bits travel in the indicator and FU
        // header: with max_payload 1100 a 2500-byte NAL gives fragments of 1098, 1098 and 303.
        size_t off = 1;
        const size_t chunk = max_payload - 2;
        while (off < nal.size()) {
            size_t len = std::min(chunk, nal.size() - off);
            bool first = off == 1, last = off + len == nal.size();
            uint8_t hdr[2] = {indicator, static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
            out.push_back(packet(nal.data() + off, len, ts, last && last_nal, hdr, 2));
            off += len;
        }
    }
    if (!out.empty())
        out.back()[1] |= 0x80;
    return out;
}

std::vector<uint8_t> RtpPacketizer::opus(const std::vector<uint8_t>& frame, uint32_t ts)
{
    return packet(frame.data(), frame.size(), ts, false);
}

uint16_t rtp_seq(const std::vector<uint8_t>& p)
{
    // Shorter than 4 bytes gives 0.
    return p.size() >= 4 ? static_cast<uint16_t>((p[2] << 8) | p[3]) : 0;
}

void read_rtcp(const uint8_t* d, size_t len, RtcpFeedback* out)
{
    size_t off = 0;
    while (off + 4 <= len) {
        const uint8_t* p = d + off;
        if ((p[0] >> 6) != 2) {
            out->malformed++;
            return;
        }
        const int fmt = p[0] & 0x1f;
        const int pt = p[1];
        // The length counts 32-bit words less one, so length 2 means 12 bytes. A wrong version or
        // an overlong block counts one malformed and drops the rest of the compound.
        const size_t plen = (static_cast<size_t>((p[2] << 8) | p[3]) + 1) * 4;
        if (off + plen > len) {
            out->malformed++;
            return;
        }
        if (pt == 200)
            out->sender_reports++;
        else if (pt == 201)
            out->receiver_reports++;
        else if (pt == 205 && fmt == 1 && plen >= 12) {
            out->nack_packets++;
            // Entries start after the header and two SSRCs; each asks for pid and for pid+b+1 for
            // every set bit b: pid 100 with mask 0x0005 adds 100, 101 and 103.
            for (size_t f = 12; f + 4 <= plen; f += 4) {
                uint16_t pid = static_cast<uint16_t>((p[f] << 8) | p[f + 1]);
                uint16_t blp = static_cast<uint16_t>((p[f + 2] << 8) | p[f + 3]);
                out->nacked.push_back(pid);
                for (int b = 0; b < 16; b++)
                    if (blp & (1 << b))
                        out->nacked.push_back(static_cast<uint16_t>(pid + b + 1));
            }
        } else if (pt == 205 && fmt == 15 && plen >= 20) {
            out->transport_cc++;
        } else if (pt == 206 && fmt == 1) {
            out->plis++;
        } else if (pt == 206 && fmt == 4) {
            out->firs++;
        } else if (pt == 206 && fmt == 15 && plen >= 20 && p[12] == 'R' && p[13] == 'E' && p[14] == 'M' &&
                   p[15] == 'B') {
            // A 6-bit exponent and an 18-bit mantissa; the rate is the mantissa shifted left by
            // the exponent.
            const int exp = p[17] >> 2;
            const uint32_t mantissa = (static_cast<uint32_t>(p[17] & 3) << 16) | (p[18] << 8) | p[19];
            out->remb_bitrates.push_back(static_cast<uint32_t>(static_cast<uint64_t>(mantissa) << exp));
        }
        off += plen;
    }
}

namespace {

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

std::vector<uint8_t> pli_packet(uint32_t media_ssrc)
{
    std::vector<uint8_t> p = {0x81, 0xCE, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0};
    put32(p.data() + 8, media_ssrc);
    return p;
}

std::vector<uint8_t> remb_packet(uint32_t bitrate, uint32_t media_ssrc)
{
    unsigned exp = 0;
    // Smallest exponent that fits an 18-bit mantissa: 1,000,000 gives exp 2 and m 250000, read
    // back as 1,000,000; bits shifted out are lost.
    while ((bitrate >> exp) > 0x3FFFF)
        ++exp;
    const uint32_t m = bitrate >> exp;
    std::vector<uint8_t> p = {0x8F, 0xCE, 0x00, 0x05, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1,
                              uint8_t(exp << 2 | m >> 16), uint8_t(m >> 8), uint8_t(m), 0, 0, 0, 0};
    put32(p.data() + 20, media_ssrc);
    return p;
}

}  // namespace testsupport
