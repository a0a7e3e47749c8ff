// RTCP: the compound parser on byte fixtures, the sender reporter on a
// hand-driven clock, the NACK responder's storage and the key-frame and
// bandwidth handlers.
#include <gtest/gtest.h>

#include "rtc/rtcphandlers.h"
#include "rtc/rtp.h"
#include "rtc/rtppacketizer.h"
#include "rtc_test_util.h"

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

namespace {

// Joins the byte vectors in the order given, which is how the tests build compound RTCP packets
// out of single-packet fixtures.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// kOurs matches the four bytes the fixtures name as the media SSRC. kOther matches only kPliOther,
// so the filter test can tell the two streams apart.
const uint32_t kOurs = 0x11223344;
const uint32_t kOther = 0x55667788;

// Fixtures: sender 0xAABBCCDD reports about our SSRC.
const bytes kPli = {0x81, 0xCE, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44};
// Identical to kPli except for the last four bytes, which name kOther instead of kOurs.
const bytes kPliOther = {0x81, 0xCE, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x55, 0x66, 0x77, 0x88};
const bytes kFir = {0x84, 0xCE, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x00,
                    0x11, 0x22, 0x33, 0x44, 0x07, 0x00, 0x00, 0x00};
// An FIR with only the common header and no entry asks for nothing, so the key-frame tests expect
// isFir to be false for it.
const bytes kFirNoEntry = {0x84, 0xCE, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x00};
// Key-frame request with payload type 196, the case named "pt 196" below. Both isFir and
// PliHandler treat it as a request.
const bytes kLegacyFir = {0x80, 0xC4, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
// REMB 1,000,000 bps (mantissa 125000, exponent 3) for our SSRC.
const bytes kRemb = {0x8F, 0xCE, 0x00, 0x05, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x00, 'R', 'E',
                     'M',  'B',  0x01, 0x0D, 0xE8, 0x48, 0x11, 0x22, 0x33, 0x44};
// Receiver report with one report block about kOurs; every field after that SSRC is zero.
const bytes kRr = {0x81, 0xC9, 0x00, 0x07, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0,
                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};
// NACK of 100 and, by the bitmask, 101 and 103.
const bytes kNack = {0x81, 0xCD, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22,
                     0x33, 0x44, 0x00, 0x64, 0x00, 0x05};

TEST(RtcpParser, CompoundPacketsAndWhatTheyAreAbout)
{
    std::vector<rtc::rtcp::Packet> packets;
    auto compound = cat({kRr, kPli, kRemb});
    // split takes the buffer and length and fills the vector with one entry per RTCP packet in the
    // compound, in order.
    ASSERT_TRUE(rtc::rtcp::split(compound.data(), compound.size(), &packets));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, rtc::rtcp::RR);
    EXPECT_EQ(rtc::rtcp::reportBlockSsrcs(packets[0]), std::vector<uint32_t>{kOurs});
    EXPECT_TRUE(rtc::rtcp::isPli(packets[1]));
    EXPECT_EQ(rtc::rtcp::mediaSsrc(packets[1]), kOurs);
    auto remb = rtc::rtcp::parseRemb(packets[2]);
    ASSERT_TRUE(remb);
    EXPECT_EQ(remb->bitrate, 1000000u);
    EXPECT_EQ(remb->ssrcs, std::vector<uint32_t>{kOurs});
}

// Each fixture is checked against both predicates. A packet may set at most one of them, and REMB
// and NACK set neither.
TEST(RtcpParser, KeyFrameRequests)
{
    struct Case {
        const char* name;
        bytes data;
        bool pli, fir;
    } cases[] = {
        {"pli", kPli, true, false},
        {"fir", kFir, false, true},
        {"fir without entry", kFirNoEntry, false, false},
        {"pt 196", kLegacyFir, false, true},
        {"remb", kRemb, false, false},
        {"nack", kNack, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<rtc::rtcp::Packet> p;
        // p[0] is read only after split has succeeded; each fixture is a single packet.
        ASSERT_TRUE(rtc::rtcp::split(c.data.data(), c.data.size(), &p));
        EXPECT_EQ(rtc::rtcp::isPli(p[0]), c.pli);
        EXPECT_EQ(rtc::rtcp::isFir(p[0]), c.fir);
    }
}

// Every case must make split return false and also leave the output vector empty. A good leading
// packet, as in "good then truncated", must not be handed back.
TEST(RtcpParser, MalformedCompoundsAreRefusedWhole)
{
    bytes badVersion = kPli;
    // 0x41 puts version 1 in the top two bits, where RTCP requires version 2.
    badVersion[0] = 0x41;
    bytes longLength = kPli;
    longLength[3] = 0x03;  // says 16 bytes
    bytes badPadding = kPli;
    // Sets the padding bit. The last byte then gives the padding length, which here is larger than
    // the packet.
    badPadding[0] |= 0x20;
    badPadding.back() = 0x20;  // more padding than the packet
    bytes zeroPadding = kPli;
    zeroPadding[0] |= 0x20;
    // A padding bit with a padding length of zero must also be refused.
    zeroPadding.back() = 0x00;
    struct Case {
        const char* name;
        bytes data;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {0x81, 0xCE, 0x00}},
        {"version 1", badVersion},
        {"length past the end", longLength},
        {"truncated", bytes(kPli.begin(), kPli.end() - 1)},
        {"padding too long", badPadding},
        {"zero padding", zeroPadding},
        {"good then truncated", cat({kPli, bytes(kRemb.begin(), kRemb.begin() + 10)})},
        {"trailing bytes", cat({kPli, {0x00, 0x00}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<rtc::rtcp::Packet> p;
        EXPECT_FALSE(rtc::rtcp::split(c.data.data(), c.data.size(), &p));
        EXPECT_TRUE(p.empty());
    }
}

TEST(RtcpParser, TruncatedFeedbackBodies)
{
    // Well-formed headers whose bodies are too short for what they claim.
    bytes remb2 = kRemb;
    // Byte 16 is the SSRC-count byte of the REMB body. Claiming two SSRCs leaves the body four
    // bytes short.
    remb2[16] = 0x02;  // two SSRCs, only one present
    bytes notRemb = kRemb;
    // Replaces the 'R' of the "REMB" identifier, so the packet is an ordinary application-layer
    // feedback packet and not a REMB.
    notRemb[12] = 'X';
    // The length covers only up to the identifier, with no count, bitrate or SSRC bytes.
    bytes shortRemb = {0x8F, 0xCE, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 'R', 'E', 'M', 'B'};
    // A PLI header with no media SSRC is too short to count as a PLI.
    bytes shortPli = {0x81, 0xCE, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
    // A NACK with media SSRC but no entry yields no sequence numbers instead of failing split.
    bytes shortNack = {0x81, 0xCD, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44};
    for (const auto* d : {&remb2, &notRemb, &shortRemb}) {
        std::vector<rtc::rtcp::Packet> p;
        ASSERT_TRUE(rtc::rtcp::split(d->data(), d->size(), &p));
        EXPECT_FALSE(rtc::rtcp::parseRemb(p[0]));
    }
    std::vector<rtc::rtcp::Packet> p;
    ASSERT_TRUE(rtc::rtcp::split(shortPli.data(), shortPli.size(), &p));
    EXPECT_FALSE(rtc::rtcp::isPli(p[0]));
    ASSERT_TRUE(rtc::rtcp::split(shortNack.data(), shortNack.size(), &p));
    EXPECT_TRUE(rtc::rtcp::nackSequences(p[0]).empty());
}

// Patches the three bytes after the SSRC count. Going by the expectations, the top six bits of the
// first byte are the exponent and the remaining 18 bits the mantissa, and the bitrate is mantissa
// << exponent.
TEST(RtcpParser, RembMantissaAndExponent)
{
    auto remb = [](uint8_t b5, uint8_t b6, uint8_t b7) {
        bytes d = kRemb;
        d[17] = b5;
        d[18] = b6;
        d[19] = b7;
        std::vector<rtc::rtcp::Packet> p;
        rtc::rtcp::split(d.data(), d.size(), &p);
        // The optional is dereferenced directly, so each patched value must still parse as a REMB.
        return rtc::rtcp::parseRemb(p[0])->bitrate;
    };
    // All-zero mantissa gives zero whatever the exponent.
    EXPECT_EQ(remb(0x00, 0x00, 0x00), 0u);
    EXPECT_EQ(remb(0x03, 0xFF, 0xFF), 262143u);             // largest mantissa, exponent 0
    // 0x04 >> 2 is exponent 1 and the mantissa is 1, so the bitrate is 1 << 1 = 2.
    EXPECT_EQ(remb(0x04, 0x00, 0x01), 2u);                  // exponent 1
    // 0xFF >> 2 is exponent 63 and the mantissa is 262143. The shift overflows 64 bits, and the
    // result saturates instead of wrapping.
    EXPECT_EQ(remb(0xFF, 0xFF, 0xFF), UINT64_MAX);          // beyond 64 bits
    // 0xB8 >> 2 = 46 with mantissa 1, the largest exponent checked that does not saturate.
    EXPECT_EQ(remb(0xB8, 0x00, 0x01), uint64_t(1) << 46);   // exponent 46
}

TEST(RtcpParser, NackSequencesWithBitmaskAndWrap)
{
    // Bit 0 of the bitmask names PID + 1. With PID 65535 that is 65536, which wraps to 0 in 16
    // bits. In kNack the mask 0x0005 sets bits 0 and 2, giving 101 and 103.
    bytes wrap = kNack;
    wrap[12] = 0xFF;
    wrap[13] = 0xFF;  // PID 65535
    wrap[14] = 0x00;
    wrap[15] = 0x01;  // and 0
    std::vector<rtc::rtcp::Packet> p;
    ASSERT_TRUE(rtc::rtcp::split(kNack.data(), kNack.size(), &p));
    EXPECT_EQ(rtc::rtcp::nackSequences(p[0]), (std::vector<uint16_t>{100, 101, 103}));
    ASSERT_TRUE(rtc::rtcp::split(wrap.data(), wrap.size(), &p));
    EXPECT_EQ(rtc::rtcp::nackSequences(p[0]), (std::vector<uint16_t>{65535, 0}));
}

// filterFor keeps whole packets in their original order. A PLI is kept only for the SSRC it names,
// and the RR and REMB only for kOurs. The pt-196 FIR is kept for both SSRCs.
TEST(RtcpParser, FilterKeepsWhatConcernsOneStream)
{
    auto compound = cat({kRr, kPliOther, kRemb, kLegacyFir});
    auto mine = rtc::rtcp::filterFor(compound.data(), compound.size(), kOurs);
    EXPECT_EQ(mine, cat({kRr, kRemb, kLegacyFir}));
    auto theirs = rtc::rtcp::filterFor(compound.data(), compound.size(), kOther);
    EXPECT_EQ(theirs, cat({kPliOther, kLegacyFir}));
    // A compound that split refuses produces an empty result, not the packets before the damage.
    bytes broken = cat({kPli, {0x81}});
    EXPECT_TRUE(rtc::rtcp::filterFor(broken.data(), broken.size(), kOurs).empty());
}

// --- handlers -------------------------------------------------------------

rtc::message_vector control(const bytes& d)
{
    // Wraps the bytes in a one-message vector of type Control, the kind the RTCP handlers inspect.
    return {rtc::make_message(d.data(), d.size(), rtc::Message::Control)};
}

// The callback runs once per compound that holds a request, even when a PLI and an FIR arrive
// together.
TEST(PliHandler, FiresOncePerCompoundWithARequest)
{
    int calls = 0;
    auto h = std::make_shared<rtc::PliHandler>([&] { ++calls; });
    struct Case {
        const char* name;
        bytes data;
        int calls;
    } cases[] = {
        {"pli", kPli, 1},
        {"fir", kFir, 1},
        {"pt 196", kLegacyFir, 1},
        {"rr + pli + fir", cat({kRr, kPli, kFir}), 1},
        {"rr only", kRr, 0},
        {"remb", kRemb, 0},
        {"fir without entry", kFirNoEntry, 0},
        {"truncated pli", bytes(kPli.begin(), kPli.end() - 4), 0},
        {"pli after a broken packet", cat({{0x81, 0xC9, 0x00, 0x09}, kPli}), 0},
    };
    // A compound that split refuses, as in the last two cases, gives no call, even when a valid
    // PLI follows the broken packet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        auto v = control(c.data);
        h->incoming(v, nullptr);
        EXPECT_EQ(calls, c.calls);
        // The handler only observes; the message stays in the vector for the next stage.
        EXPECT_EQ(v.size(), 1u);  // passes on unchanged
    }
    // RTP (Binary) messages are not looked at.
    calls = 0;
    // The same PLI bytes marked Binary are treated as RTP and skipped.
    rtc::message_vector rtp{rtc::make_message(kPli.data(), kPli.size(), rtc::Message::Binary)};
    h->incoming(rtp, nullptr);
    EXPECT_EQ(calls, 0);
}

// Each REMB in a compound is reported in order, and the RR is ignored. A bitrate beyond unsigned
// range is clamped to 0xFFFFFFFF.
TEST(RembHandler, ReportsEveryEstimateSaturated)
{
    std::vector<unsigned> rates;
    auto h = std::make_shared<rtc::RembHandler>([&](unsigned r) { rates.push_back(r); });
    bytes huge = kRemb;
    // Exponent 63, which saturates the 64-bit bitrate and then the unsigned callback argument.
    huge[17] = 0xFF;
    auto v = control(cat({kRr, kRemb, huge}));
    h->incoming(v, nullptr);
    EXPECT_EQ(rates, (std::vector<unsigned>{1000000u, 0xFFFFFFFFu}));
    rates.clear();
    bytes broken = kRemb;
    // Nine SSRCs are claimed but only one is present, so parseRemb fails and nothing is reported.
    broken[16] = 0x09;
    v = control(broken);
    h->incoming(v, nullptr);
    EXPECT_TRUE(rates.empty());
}

// RTP packets of one SSRC with sequence numbers from `first`.
rtc::message_vector rtpPackets(uint16_t first, int count, uint32_t ts = 9000, size_t payload = 100)
{
    rtc::message_vector v;
    for (int i = 0; i < count; ++i) {
        // A 12-byte RTP header followed by `payload` bytes. The payload is zero except for its
        // first byte.
        auto m = std::make_shared<rtc::Message>(12 + payload);
        rtc::rtp::writeHeader(m->bytes(), false, 96, uint16_t(first + i), ts, kOurs);
        // The first payload byte carries the index, so packets with the same header fields still
        // differ in content.
        m->bytes()[12] = uint8_t(i);
        v.push_back(m);
    }
    return v;
}

uint16_t seqOf(const rtc::message_ptr& m)
{
    // The RTP sequence number is the big-endian 16-bit field at offset 2 of the header.
    return rtc::load16(m->bytes() + 2);
}

TEST(NackResponder, ResendsStoredPacketsAndNothingAfterClear)
{
    // History capacity of 512 packets.
    auto nack = std::make_shared<rtc::RtcpNackResponder>(512);
    auto v = rtpPackets(95, 10);  // 95..104
    // outgoing stores each RTP packet and leaves it in the vector.
    nack->outgoing(v, nullptr);
    EXPECT_EQ(v.size(), 10u);  // stored, and passed on
    EXPECT_EQ(nack->storedPackets(), 10u);

    std::vector<uint16_t> resent;
    rtc::message_callback send = [&](rtc::message_ptr m) { resent.push_back(seqOf(m)); };
    auto fb = control(kNack);
    // incoming answers a NACK by passing each stored packet it names to the callback, in the order
    // the NACK lists them.
    nack->incoming(fb, send);
    EXPECT_EQ(resent, (std::vector<uint16_t>{100, 101, 103}));

    // clear drops the whole history; later NACKs for those sequence numbers find nothing.
    nack->clear();
    EXPECT_EQ(nack->storedPackets(), 0u);
    resent.clear();
    fb = control(kNack);
    nack->incoming(fb, send);
    EXPECT_TRUE(resent.empty());

    // Storage works again after a clear.
    v = rtpPackets(100, 1);
    // Storage works again after the clear, and the old NACK now finds packet 100 in the new
    // history.
    nack->outgoing(v, nullptr);
    fb = control(kNack);
    nack->incoming(fb, send);
    EXPECT_EQ(resent, (std::vector<uint16_t>{100}));
}

TEST(NackResponder, KeepsOnlyTheNewestPacketsAcrossTheWrap)
{
    auto nack = std::make_shared<rtc::RtcpNackResponder>(512);
    // 600 packets into a 512-slot history, so the oldest 88 are evicted (600 - 512 = 88). The
    // sequence numbers cross 65535 to 0.
    auto v = rtpPackets(65000, 600);  // 65000 .. 65535, 0 .. 63
    nack->outgoing(v, nullptr);
    EXPECT_EQ(nack->storedPackets(), 512u);

    std::vector<uint16_t> resent;
    rtc::message_callback send = [&](rtc::message_ptr m) { resent.push_back(seqOf(m)); };
    // Asks for one sequence number, with the bitmask cleared so no neighbours are included.
    auto ask = [&](uint16_t seq) {
        bytes fb = kNack;
        fb[12] = uint8_t(seq >> 8);
        fb[13] = uint8_t(seq);
        fb[14] = fb[15] = 0;
        auto m = control(fb);
        nack->incoming(m, send);
    };
    ask(65000 + 87);  // the 88th: evicted
    ask(65000 + 88);  // the oldest kept
    ask(65535);
    ask(0);
    ask(63);
    ask(64);  // never sent
    // Only the stored packets come back, in the order asked. Eviction follows sending order, not
    // numeric order of sequence numbers.
    EXPECT_EQ(resent, (std::vector<uint16_t>{65088, 65535, 0, 63}));
}

// A NACK naming packet `first` `items` times, each with a full bitmask.
bytes nackStorm(int items, uint16_t first = 100)
{
    // The RTCP length field counts 32-bit words minus one. The header, sender SSRC and media SSRC
    // are three words and each item adds one, so the field is 2 + items.
    bytes fb = {0x81, 0xCD, uint8_t((2 + items) >> 8), uint8_t(2 + items), 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < items; ++i)
        fb.insert(fb.end(), {uint8_t(first >> 8), uint8_t(first), 0xFF, 0xFF});
    return fb;
}

TEST(NackResponder, StormResendsEachPacketOnceAndWithinTheByteBudget)
{
    // FakeScheduler is the responder's clock, so resend spacing and the byte budget advance only
    // when the test calls advance.
    auto clock = std::make_shared<rtctest::FakeScheduler>();
    auto nack = std::make_shared<rtc::RtcpNackResponder>(512, clock);
    // 12 + 1000 = 1012 bytes per packet.
    auto v = rtpPackets(100, 17, 9000, 1000);  // 100..116, 1012 bytes each
    nack->outgoing(v, nullptr);

    size_t count = 0, octets = 0;
    rtc::message_callback send = [&](rtc::message_ptr m) {
        ++count;
        octets += m->size();
    };
    // 290 items over 17 stored packets, 1172 bytes of RTCP: 4,930 resends
    // once, each stored packet once now.
    bytes storm = nackStorm(290);
    // 12 header bytes + 4 × 290 items = 1172.
    ASSERT_EQ(storm.size(), 1172u);
    auto fb = control(storm);
    nack->incoming(fb, send);
    // 290 items × 17 packets is 4930 requests, but each of the 17 stored packets goes out once.
    EXPECT_EQ(count, 17u);
    EXPECT_EQ(octets, 17u * 1012u);

    // The same request again at once finds every packet just resent.
    fb = control(storm);
    nack->incoming(fb, send);
    EXPECT_EQ(count, 17u);
    // Once ResendInterval has passed, each packet may be resent again, giving 17 more.
    clock->advance(rtc::RtcpNackResponder::ResendInterval);
    fb = control(storm);
    nack->incoming(fb, send);
    EXPECT_EQ(count, 34u);

    // A long storm over a full history: the bytes stay within the rate.
    auto many = std::make_shared<rtc::RtcpNackResponder>(512, clock);
    // 512 packets of 12 + 1100 = 1112 bytes, filling the history exactly.
    auto full = rtpPackets(1000, 512, 9000, 1100);
    many->outgoing(full, nullptr);
    count = octets = 0;
    bytes wide = nackStorm(32, 1000);
    // Items start at 1000 + 17i and each covers 17 packets, so the 32 items span 544 sequence
    // numbers and take in all 512 stored ones (1000..1511).
    for (int i = 0; i < 32; ++i) {
        uint16_t seq = uint16_t(1000 + 17 * i);
        wide[12 + 4 * i] = uint8_t(seq >> 8);
        wide[13 + 4 * i] = uint8_t(seq);
    }
    // 200 rounds of 10 ms, or two seconds of repeated storms.
    for (int ms = 0; ms < 2000; ms += 10) {
        fb = control(wide);
        many->incoming(fb, send);
        clock->advance(10ms);
    }
    EXPECT_GT(count, 0u);
    // At most the initial burst, plus two seconds at the steady rate, plus one packet of 1112
    // bytes of overshoot.
    EXPECT_LE(octets, rtc::RtcpNackResponder::ResendBurstBytes + 2 * rtc::RtcpNackResponder::ResendBytesPerSecond + 1112);
    // At least two seconds at the rate, less two packets, so the budget is actually used and not
    // merely undershot.
    EXPECT_GE(octets, 2 * rtc::RtcpNackResponder::ResendBytesPerSecond - 2 * 1112);
}

TEST(SrReporter, FirstPacketThenOncePerSecondWithCounts)
{
    auto clock = std::make_shared<rtctest::FakeScheduler>();
    // The wall clock starts at a whole Unix second plus 250 ms, so the NTP fraction should be
    // exactly a quarter.
    clock->setWall(std::chrono::system_clock::from_time_t(1700000000) + 250ms);
    // SSRC, CNAME, payload type, clock rate and starting RTP timestamp; the reports below expect
    // 9000 as the first RTP time at 90000 ticks a second.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kOurs, "car-video", 96, 90000, 1, 9000);
    auto sr = std::make_shared<rtc::RtcpSrReporter>(config, clock);
    std::vector<bytes> reports;
    rtc::message_callback send = [&](rtc::message_ptr m) {
        EXPECT_EQ(m->type, rtc::Message::Control);
        reports.emplace_back(m->bytes(), m->bytes() + m->size());
    };

    auto v = rtpPackets(1, 3, 9000, 100);
    // The first RTP packet triggers a report at once, sent through the callback, while the packets
    // themselves stay in the vector.
    sr->outgoing(v, send);
    EXPECT_EQ(v.size(), 3u);
    ASSERT_EQ(reports.size(), 1u);

    // SR: SSRC, NTP, RTP time, 3 packets, 300 payload octets; then SDES.
    const bytes& r = reports[0];
    std::vector<rtc::rtcp::Packet> p;
    ASSERT_TRUE(rtc::rtcp::split(r.data(), r.size(), &p));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].type, rtc::rtcp::SR);
    EXPECT_EQ(p[0].count, 0);
    EXPECT_EQ(rtc::load32(r.data() + 4), kOurs);
    // NTP seconds count from 1900, which is 2208988800 seconds before the Unix epoch.
    EXPECT_EQ(rtc::load32(r.data() + 8), 1700000000u + 2208988800u);
    EXPECT_EQ(rtc::load32(r.data() + 12), uint32_t((uint64_t(1) << 32) / 4));  // 0.25 s
    // No time has passed since the packets' timestamp of 9000, so the report's RTP time equals it.
    EXPECT_EQ(rtc::load32(r.data() + 16), 9000u);
    EXPECT_EQ(rtc::load32(r.data() + 20), 3u);
    // Three packets with 100 payload bytes each.
    EXPECT_EQ(rtc::load32(r.data() + 24), 300u);
    EXPECT_EQ(p[1].type, rtc::rtcp::SDES);
    EXPECT_EQ(p[1].count, 1);
    EXPECT_EQ(rtc::load32(p[1].data + 4), kOurs);
    EXPECT_EQ(p[1].data[8], 1);  // CNAME
    // CNAME length 9, for the nine bytes of "car-video".
    ASSERT_EQ(p[1].data[9], 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p[1].data + 10), 9), "car-video");
    // The SDES packet is padded to a whole number of 32-bit words.
    EXPECT_EQ(p[1].size % 4, 0u);

    // Within the second: counted, not reported.
    clock->advance(999ms);
    v = rtpPackets(4, 2, 12000, 50);
    sr->outgoing(v, send);
    EXPECT_EQ(reports.size(), 1u);
    // The counts are running totals since the start: 3 + 2 packets and 300 + 2 × 50 octets.
    EXPECT_EQ(sr->packetCount(), 5u);
    EXPECT_EQ(sr->payloadOctets(), 400u);

    // A second after the first report: RTP time runs on from the last
    // frame (12000 at 999 ms, now 1000 ms: 90 ticks later).
    clock->advance(1ms);
    v = rtpPackets(6, 1, 12000, 10);
    sr->outgoing(v, send);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(rtc::load32(reports[1].data() + 16), 12090u);
    EXPECT_EQ(rtc::load32(reports[1].data() + 20), 6u);
    // 400 + 10 octets; the counters are not reset by the earlier report.
    EXPECT_EQ(rtc::load32(reports[1].data() + 24), 410u);
}

// Frames reach the reporter some time after they were sampled (encoding,
// the send queue): video 4 to 8 ms, audio 62 ms. A report's NTP time and
// RTP timestamp must still name one sampling instant, so that a receiver
// places each frame at its capture instant on the sender's wall clock and
// audio and video line up.
struct CaptureCase {
    const char* name;
    uint32_t clockRate;
    std::chrono::microseconds period;
    std::vector<std::chrono::microseconds> transit;  // capture to the reporter, cycled
    // Lets gtest print the case by its name in failure messages.
    friend void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }
};

class SrCaptureInstant : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(SrCaptureInstant, ReportMapsEachFrameToItsCaptureInstant)
{
    const CaptureCase& c = GetParam();
    auto clock = std::make_shared<rtctest::FakeScheduler>();
    // The wall clock and the monotonic clock are set apart. The test places each capture on the
    // wall clock by its offset from mono0.
    const auto wall0 = std::chrono::system_clock::from_time_t(1700000000) + 123456us;
    clock->setWall(wall0);
    const auto mono0 = clock->now();
    // Close enough to 2^32 that the frame timestamps wrap during the run.
    const uint32_t firstTs = 0xFFFF0000u;  // wraps during the run
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kOurs, "car", 96, c.clockRate, 1, firstTs);
    auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
    auto sr = std::make_shared<rtc::RtcpSrReporter>(config, clock);
    std::vector<bytes> reports;
    rtc::message_callback send = [&](rtc::message_ptr m) { reports.emplace_back(m->bytes(), m->bytes() + m->size()); };

    // A report's pair: the wall time (µs since the Unix epoch) and the RTP time.
    auto pairOf = [](const bytes& r) {
        // Converts NTP seconds to Unix seconds, and the 32-bit fraction to microseconds via (frac
        // × 10^6) >> 32.
        const uint64_t sec = rtc::load32(r.data() + 8) - 2208988800ull;
        const uint64_t frac = rtc::load32(r.data() + 12);
        return std::make_pair(int64_t(sec * 1000000 + ((frac * 1000000) >> 32)), rtc::load32(r.data() + 16));
    };

    int checked = 0;
    for (int k = 0; k < 200; ++k) {
        const auto capture = mono0 + k * c.period;
        const auto transit = c.transit[size_t(k) % c.transit.size()];
        // Ideal RTP time of frame k. For video, k = 1 gives 41667 × 90000 / 10^6 = 3750 ticks
        // (rounded down); for audio, 20000 × 48000 / 10^6 = 960 ticks.
        const uint32_t ts = firstTs + uint32_t(uint64_t(k) * c.period.count() * c.clockRate / 1000000);
        // The sender's calls: timestamp and capture instant, then the frame.
        clock->advance(capture + transit - clock->now());
        config->timestamp.store(ts);
        // The capture instant in nanoseconds on the scheduler's monotonic clock, the same clock
        // that now() returns.
        config->captureTime.store(std::chrono::duration_cast<std::chrono::nanoseconds>(capture.time_since_epoch()).count());
        rtc::message_vector frame{rtc::make_message("opus", 4)};
        // The packetizer turns the frame into an RTP message and attaches the capture instant; the
        // reporter then sees that message.
        packetizer->outgoing(frame, nullptr);
        const size_t before = reports.size();
        sr->outgoing(frame, send);
        // Most frames fall within the reporting second and produce no report, so there is nothing
        // to check.
        if (reports.size() == before)
            continue;
        // The frame just sent: its RTP timestamp, placed by the report's
        // pair, falls on its capture instant on the wall clock.
        auto [ntpUs, rtpTs] = pairOf(reports.back());
        // The signed 32-bit difference stays correct across the timestamp wrap. For example,
        // 0x00000010 minus 0xFFFFFFF0 gives +32.
        const int64_t ticksAfter = int32_t(rtpTs - ts);
        // Walks back from the report's NTP time by the tick difference. For example, 540 ticks at
        // 90 kHz places the frame 6000 µs before the report.
        const int64_t placedUs = ntpUs - ticksAfter * 1000000 / int64_t(c.clockRate);
        const int64_t captureUs =
            std::chrono::duration_cast<std::chrono::microseconds>((wall0 + (capture - mono0)).time_since_epoch())
                .count();
        // The frame must land within 1 ms of its true capture on the wall clock, whatever its
        // transit delay.
        EXPECT_NEAR(placedUs, captureUs, 1000) << "frame " << k;
        // The report itself is dated now, not at the capture.
        EXPECT_NEAR(ntpUs, std::chrono::duration_cast<std::chrono::microseconds>(clock->wallNow().time_since_epoch()).count(), 1);
        ++checked;
    }
    // 200 frames cover about 8.3 s of video or 4 s of audio, enough for the first report and at
    // least two more.
    EXPECT_GE(checked, 3);  // the first packet, then once a second
}

// Video at about 24 frames a second with 4 to 8 ms of transit; audio in 20 ms frames with about 62
// ms of transit.
INSTANTIATE_TEST_SUITE_P(
    Tracks, SrCaptureInstant,
    ::testing::Values(CaptureCase{"Video90kHz", 90000, 41667us, {4200us, 4500us, 8400us, 6000us}},
                      CaptureCase{"Audio48kHz", 48000, 20000us, {62000us, 61000us, 63500us}}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame sent without a capture instant is tied to the moment it passes,
// and the instant given for one frame does not stick to the next.
TEST(SrReporter, CaptureInstantHoldsForOneFrame)
{
    auto clock = std::make_shared<rtctest::FakeScheduler>();
    // 48 kHz clock with RTP timestamp 1000 and no capture instant set yet.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kOurs, "car", 96, 48000, 1, 1000);
    auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
    std::vector<rtc::message_ptr> packets;
    // Packetizes one four-byte frame and returns the resulting message.
    auto frame = [&] {
        rtc::message_vector v{rtc::make_message("opus", 4)};
        packetizer->outgoing(v, nullptr);
        return v.at(0);
    };
    // Sets a capture instant 62 ms before now, before frame a is made.
    config->captureTime.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  (clock->now() - 62ms).time_since_epoch())
                                  .count());
    auto a = frame();
    auto b = frame();
    // Both frames get frame info. Only a carries the capture instant, because the stored value is
    // used up by the first frame.
    ASSERT_TRUE(a->frameInfo && b->frameInfo);
    ASSERT_TRUE(a->frameInfo->captureTime);
    EXPECT_EQ(*a->frameInfo->captureTime, clock->now() - 62ms);
    EXPECT_FALSE(b->frameInfo->captureTime);

    // Without one the report runs on from the moment of passing, as before.
    auto sr = std::make_shared<rtc::RtcpSrReporter>(config, clock);
    bytes report;
    rtc::message_callback send = [&](rtc::message_ptr m) { report.assign(m->bytes(), m->bytes() + m->size()); };
    rtc::message_vector v{b};
    sr->outgoing(v, send);
    ASSERT_FALSE(report.empty());
    // With no capture instant and no time passed, the report's RTP time is simply the configured
    // timestamp, 1000.
    EXPECT_EQ(rtc::load32(report.data() + 16), 1000u);
}

TEST(SrReporter, NothingBeforeTheFirstPacket)
{
    auto clock = std::make_shared<rtctest::FakeScheduler>();
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kOurs, "x", 96, 90000, 1, 0);
    auto sr = std::make_shared<rtc::RtcpSrReporter>(config, clock);
    int reports = 0;
    rtc::message_callback send = [&](rtc::message_ptr) { ++reports; };
    rtc::message_vector none;
    sr->outgoing(none, send);
    // A five-byte message is shorter than a 12-byte RTP header; it produces no report and does not
    // count as a first packet.
    rtc::message_vector junk{std::make_shared<rtc::Message>(5)};
    sr->outgoing(junk, send);
    EXPECT_EQ(reports, 0);
}

}  // namespace
