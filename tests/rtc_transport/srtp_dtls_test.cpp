// DTLS between two of our transports wired back to back in memory, and the
// SRTP contexts keyed from it.
#include <gtest/gtest.h>

#include <deque>

#include "rtc/transport/dtls.h"
#include "rtc/transport/srtp_context.h"
#include "session_helpers.h"

using namespace rtc::transport;

namespace {

// Each transport's send callback pushes into the other's queue, so handshakes run in memory. The
// queues are declared before a and b, so they already exist when the callbacks capture this.
struct Wire {
    std::deque<std::vector<uint8_t>> to_a, to_b;
    // Counts down; each dropped datagram lowers it by one.
    int drop_to_b = 0;  // datagrams to lose on the way to b
    DtlsTransport a{[this](const uint8_t* d, size_t n) { to_b.emplace_back(d, d + n); }};
    DtlsTransport b{[this](const uint8_t* d, size_t n) { to_a.emplace_back(d, d + n); }};

    // Moves datagrams until nothing is in flight.
    void pump()
    {
        // Delivers everything queued for b, then everything for a, and repeats, since each
        // delivery may queue replies. A null output pointer means application data is not
        // collected.
        while (!to_a.empty() || !to_b.empty()) {
            while (!to_b.empty()) {
                auto d = to_b.front();
                to_b.pop_front();
                if (drop_to_b > 0) {
                    drop_to_b--;
                    continue;
                }
                b.on_datagram(d.data(), d.size(), nullptr);
            }
            while (!to_a.empty()) {
                auto d = to_a.front();
                to_a.pop_front();
                a.on_datagram(d.data(), d.size(), nullptr);
            }
        }
    }
};

TEST(Dtls, HandshakeExportsMatchingSrtpKeys)
{
    Wire w;
    // The same certificate on both ends lets one fingerprint serve both sides; the two algorithm
    // spellings differ only in case.
    const std::string fp = dtls_local_fingerprint();  // both ends share this process's certificate
    ASSERT_EQ(DtlsTransport::Status::Handshaking, w.b.start(DtlsRole::Server, "sha-256", fp));
    ASSERT_EQ(DtlsTransport::Status::Handshaking, w.a.start(DtlsRole::Client, "SHA-256", fp));
    w.pump();
    ASSERT_EQ(DtlsTransport::Status::Open, w.a.status()) << w.a.failure();
    ASSERT_EQ(DtlsTransport::Status::Open, w.b.status()) << w.b.failure();
    // -1: no retransmission timer is pending once the session is open.
    EXPECT_EQ(-1, w.a.timeout_ms());

    SrtpProfile pa, pb;
    std::vector<uint8_t> la, ra, lb, rb;
    ASSERT_TRUE(w.a.srtp_keys(&pa, &la, &ra));
    ASSERT_TRUE(w.b.srtp_keys(&pb, &lb, &rb));
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(SrtpProfile::AeadAes128Gcm, pa);  // preferred when both offer it
    // 28 bytes is a 16-byte AES-128 key plus a 12-byte GCM salt. Each side's local key is the
    // other's remote key, and the two directions use different keys.
    EXPECT_EQ(28u, la.size());
    EXPECT_EQ(la, rb);
    EXPECT_EQ(ra, lb);
    EXPECT_NE(la, ra);

    // Application data both ways once open.
    std::vector<std::vector<uint8_t>> got;
    const uint8_t msg[] = {1, 2, 3};
    // One write yields exactly one datagram; passing got to on_datagram collects the decrypted
    // payload.
    ASSERT_EQ(0, w.a.write(msg, sizeof msg));
    ASSERT_EQ(1u, w.to_b.size());
    auto d = w.to_b.front();
    w.to_b.clear();
    w.b.on_datagram(d.data(), d.size(), &got);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<uint8_t>(msg, msg + 3), got[0]);

    // close_notify ends the other side.
    w.a.close();
    // close emits one datagram, after which b reports Closed and writes on a return -1.
    ASSERT_EQ(1u, w.to_b.size());
    d = w.to_b.front();
    EXPECT_EQ(DtlsTransport::Status::Closed, w.b.on_datagram(d.data(), d.size(), &got));
    EXPECT_EQ(-1, w.a.write(msg, sizeof msg));
}

TEST(Dtls, LostFlightIsRetransmittedOnTheTimer)
{
    Wire w;
    const std::string fp = dtls_local_fingerprint();
    w.b.start(DtlsRole::Server, "sha-256", fp);
    // Dropping only the first datagram leaves a Handshaking with a retransmission timer armed.
    w.drop_to_b = 1;  // the ClientHello
    w.a.start(DtlsRole::Client, "sha-256", fp);
    w.pump();
    EXPECT_EQ(DtlsTransport::Status::Handshaking, w.a.status());
    long ms = w.a.timeout_ms();
    ASSERT_GE(ms, 0);
    // The first timeout is at most 400 ms. on_timeout before the timer expires sends nothing;
    // after sleeping ms + 20 it resends and the handshake completes.
    EXPECT_LE(ms, 400);
    // Not due yet: nothing goes out.
    w.a.on_timeout();
    EXPECT_TRUE(w.to_b.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms + 20));
    w.a.on_timeout();
    EXPECT_FALSE(w.to_b.empty());
    w.pump();
    EXPECT_EQ(DtlsTransport::Status::Open, w.a.status());
    EXPECT_EQ(DtlsTransport::Status::Open, w.b.status());
}

TEST(Dtls, FingerprintMismatchFailsEitherRole)
{
    // Each pass gives one side the wrong fingerprint. That side must fail with the fixed message;
    // the other may fail or keep waiting but must not open.
    for (DtlsRole checker : {DtlsRole::Client, DtlsRole::Server}) {
        Wire w;
        std::string fp = dtls_local_fingerprint();
        std::string wrong = fp;
        // Toggling the second character between '0' and '1' changes the value but keeps its length
        // and format.
        wrong[1] = wrong[1] == '0' ? '1' : '0';
        bool client_checks = checker == DtlsRole::Client;
        w.b.start(DtlsRole::Server, "sha-256", client_checks ? fp : wrong);
        w.a.start(DtlsRole::Client, "sha-256", client_checks ? wrong : fp);
        w.pump();
        DtlsTransport& c = client_checks ? w.a : w.b;
        DtlsTransport& other = client_checks ? w.b : w.a;
        EXPECT_EQ(DtlsTransport::Status::Failed, c.status());
        EXPECT_EQ("remote certificate does not match the fingerprint", c.failure());
        EXPECT_NE(DtlsTransport::Status::Open, other.status());
    }
}

TEST(Dtls, UnknownFingerprintAlgorithmFailsAtStart)
{
    DtlsTransport t([](const uint8_t*, size_t) {});
    // An unknown algorithm fails in start itself, before any datagram.
    EXPECT_EQ(DtlsTransport::Status::Failed, t.start(DtlsRole::Client, "md5", "AB:CD"));
}

TEST(Dtls, FingerprintHelpers)
{
    EXPECT_TRUE(fingerprints_equal("ab:cd:EF", "AB:CD:ef"));
    EXPECT_FALSE(fingerprints_equal("AB:CD", "AB:CE"));
    // Two empty fingerprints never compare equal.
    EXPECT_FALSE(fingerprints_equal("", ""));
    const std::string& fp = dtls_local_fingerprint();
    // 95 characters: 32 SHA-256 bytes as two hex digits each, plus 31 colons.
    EXPECT_EQ(95u, fp.size());
    EXPECT_EQ(fp, dtls_local_fingerprint());  // one certificate per process
}

class Srtp : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(Srtp, RoundTripAndReplayProtection)
{
    SrtpProfile p = GetParam();
    // One direction's key material is the key plus the salt. b gets the same two buffers as a in
    // the opposite order, so each side can read what the other writes.
    size_t n = srtp_key_length(p) + srtp_salt_length(p);
    std::vector<uint8_t> k1(n, 0x11), k2(n, 0x22);
    SrtpContext a, b;
    ASSERT_EQ(0, a.init(p, k1, k2));
    ASSERT_EQ(0, b.init(p, k2, k1));

    auto rtp = transport_test::rtp_packet(96, 7, 1234, 0xabcdef01, 1100);
    // Room for the largest plain packet plus the protection overhead.
    uint8_t out[kSrtpMaxPacket + kSrtpMaxOverhead];
    size_t len = 0;
    ASSERT_EQ(0, a.protect_rtp(rtp.data(), rtp.size(), out, &len));
    EXPECT_GT(len, rtp.size());
    std::vector<uint8_t> wire(out, out + len);

    std::vector<uint8_t> in = wire;
    size_t in_len = in.size();
    // Decrypts in place and sets in_len to the plain length.
    ASSERT_EQ(0, b.unprotect_rtp(in.data(), &in_len));
    EXPECT_EQ(rtp, std::vector<uint8_t>(in.begin(), in.begin() + in_len));
    // The same packet again is a replay for the receiver...
    in = wire;
    in_len = in.size();
    EXPECT_EQ(-1, b.unprotect_rtp(in.data(), &in_len));
    // ...but the sender may protect it again (a NACK answer).
    EXPECT_EQ(0, a.protect_rtp(rtp.data(), rtp.size(), out, &len));
    // A flipped bit fails authentication.
    auto next = transport_test::rtp_packet(96, 8, 1234, 0xabcdef01, 100);
    ASSERT_EQ(0, a.protect_rtp(next.data(), next.size(), out, &len));
    // Byte 20 lies past the 12-byte RTP header, so the authentication check fails on the receiver.
    out[20] ^= 1;
    EXPECT_EQ(-1, b.unprotect_rtp(out, &len));

    auto rr = transport_test::rtcp_receiver_report(0x01020304);
    // RTCP goes the other way: b protects and a unprotects.
    ASSERT_EQ(0, b.protect_rtcp(rr.data(), rr.size(), out, &len));
    ASSERT_EQ(0, a.unprotect_rtcp(out, &len));
    EXPECT_EQ(rr, std::vector<uint8_t>(out, out + len));
}

// The name generator gives each profile a readable test name.
INSTANTIATE_TEST_SUITE_P(Profiles, Srtp, ::testing::Values(SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm),
                         [](const auto& info) {
                             return info.param == SrtpProfile::AeadAes128Gcm ? "AeadAes128Gcm" : "Aes128CmSha1_80";
                         });

TEST(SrtpContext, InboundStreamsAreCapped)
{
    const size_t n = srtp_key_length(SrtpProfile::AeadAes128Gcm) + srtp_salt_length(SrtpProfile::AeadAes128Gcm);
    std::vector<uint8_t> k1(n, 0x11), k2(n, 0x22);
    SrtpContext a, b;
    ASSERT_EQ(0, a.init(SrtpProfile::AeadAes128Gcm, k1, k2));
    ASSERT_EQ(0, b.init(SrtpProfile::AeadAes128Gcm, k2, k1));
    uint8_t out[kSrtpMaxPacket + kSrtpMaxOverhead];
    // Protects at a and returns b's unprotect result; even SSRCs go as RTCP receiver reports, odd
    // ones as RTP.
    auto deliver = [&](uint32_t ssrc, uint16_t seq, bool rtcp) {
        auto plain = rtcp ? transport_test::rtcp_receiver_report(ssrc) : transport_test::rtp_packet(96, seq, 1, ssrc, 50);
        size_t len = 0;
        EXPECT_EQ(0, rtcp ? a.protect_rtcp(plain.data(), plain.size(), out, &len)
                          : a.protect_rtp(plain.data(), plain.size(), out, &len));
        return rtcp ? b.unprotect_rtcp(out, &len) : b.unprotect_rtp(out, &len);
    };
    int accepted = 0;
    // 200 new SSRCs, more than the cap, so only kSrtpMaxInboundStreams of them should be accepted.
    // SSRCs 1 and 2 are among them, so they keep working, while the new SSRC 500 is refused.
    for (uint32_t ssrc = 1; ssrc <= 200; ssrc++)
        accepted += deliver(ssrc, 1, ssrc % 2 == 0) == 0;
    EXPECT_EQ(static_cast<int>(kSrtpMaxInboundStreams), accepted);
    // The SSRCs already known go on.
    EXPECT_EQ(0, deliver(1, 2, false));
    EXPECT_EQ(0, deliver(2, 0, true));
    EXPECT_EQ(-1, deliver(500, 1, false));
}

TEST(SrtpContext, RefusesBeforeKeysAndOversizePackets)
{
    SrtpContext s;
    auto rtp = transport_test::rtp_packet(96, 1, 1, 1, 100);
    uint8_t out[kSrtpMaxPacket + kSrtpMaxOverhead + 16];
    size_t len;
    // protect_rtp before init returns -1.
    EXPECT_EQ(-1, s.protect_rtp(rtp.data(), rtp.size(), out, &len));
    std::vector<uint8_t> k(30, 1);
    ASSERT_EQ(0, s.init(SrtpProfile::Aes128CmSha1_80, k, k));
    // A 5-byte key is the wrong length and init returns -1.
    EXPECT_EQ(-1, s.init(SrtpProfile::Aes128CmSha1_80, std::vector<uint8_t>(5), k));
    // The 12-byte header plus a kSrtpMaxPacket payload goes past the size limit.
    auto big = transport_test::rtp_packet(96, 1, 1, 1, kSrtpMaxPacket);
    EXPECT_EQ(-1, s.protect_rtp(big.data(), big.size(), out, &len));
}

}  // namespace

namespace {

// A record header for the current epoch of an open session: content type,
// DTLS 1.2, epoch 1, a sequence number far ahead of the real ones and the
// given length field.
std::vector<uint8_t> record(uint8_t type, uint16_t length_field, size_t body, uint64_t seq = 0x100000)
{
    // Content type, version bytes 0xfe 0xfd, then a two-byte epoch of 1; 13 header bytes in all.
    std::vector<uint8_t> r = {type, 0xfe, 0xfd, 0x00, 0x01};
    // A 48-bit sequence number written big-endian in six bytes, e.g. 0x100000 gives 00 00 00 10 00
    // 00.
    for (int i = 5; i >= 0; i--)
        r.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    r.push_back(static_cast<uint8_t>(length_field >> 8));
    r.push_back(static_cast<uint8_t>(length_field));
    // The body is a fixed pattern (0xa5 XOR index) that cannot decrypt. Its size is set apart from
    // length_field so a mismatch can be built.
    for (size_t i = 0; i < body; i++)
        r.push_back(static_cast<uint8_t>(0xa5 ^ i));
    return r;
}

}  // namespace

// Anyone on the path can forge a datagram from the peer's address: records
// that do not decrypt or do not parse are dropped and the session goes on.
TEST(Dtls, ForgedRecordsInAnOpenSessionAreDropped)
{
    // Each datagram goes to b, which must stay Open and yield nothing. A real message then goes
    // both ways to show the session survived.
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
    };
    std::vector<Case> cases;
    for (uint16_t n : {1, 7, 8, 15, 16, 23, 24, 40})
        cases.push_back({"short application data", record(23, n, n)});
    cases.push_back({"empty application data", record(23, 0, 0)});
    cases.push_back({"short alert", record(21, 3, 3)});
    cases.push_back({"short handshake", record(22, 5, 5)});
    cases.push_back({"length beyond the datagram", record(23, 500, 20)});
    std::vector<uint8_t> header = record(23, 0, 0);
    // Keeps 7 of the 13 header bytes.
    header.resize(7);
    cases.push_back({"half a header", header});
    cases.push_back({"one byte", {23}});
    cases.push_back({"unknown content type", record(63, 30, 30)});
    // Epoch 0, sequence 99 and a 3-byte handshake body, built by hand because record always writes
    // epoch 1.
    cases.push_back({"epoch 0 handshake", {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 99, 0, 3, 1, 0, 0}});
    cases.push_back({"change cipher spec", record(20, 1, 1)});
    // Two records in one datagram: 5 bytes, then 30 bytes with the next sequence number.
    std::vector<uint8_t> two = record(23, 5, 5);
    auto tail = record(23, 30, 30, 0x100001);
    two.insert(two.end(), tail.begin(), tail.end());
    cases.push_back({"two records", two});

    Wire w;
    const std::string fp = dtls_local_fingerprint();
    w.b.start(DtlsRole::Server, "sha-256", fp);
    w.a.start(DtlsRole::Client, "sha-256", fp);
    w.pump();
    ASSERT_EQ(DtlsTransport::Status::Open, w.b.status()) << w.b.failure();
    for (const Case& c : cases) {
        std::vector<std::vector<uint8_t>> got;
        EXPECT_EQ(DtlsTransport::Status::Open, w.b.on_datagram(c.datagram.data(), c.datagram.size(), &got))
            << c.what << ": " << w.b.failure();
        EXPECT_TRUE(got.empty()) << c.what;
        // Real data still flows both ways.
        const uint8_t msg[] = {9, 8, 7};
        ASSERT_EQ(0, w.a.write(msg, sizeof msg)) << c.what;
        ASSERT_EQ(1u, w.to_b.size());
        auto d = w.to_b.front();
        w.to_b.clear();
        w.b.on_datagram(d.data(), d.size(), &got);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(msg, msg + 3), got[0]);
        // b answers, and pump carries it to a, which must also remain Open.
        ASSERT_EQ(0, w.b.write(msg, sizeof msg)) << c.what;
        w.pump();
        EXPECT_EQ(DtlsTransport::Status::Open, w.a.status()) << c.what;
    }
}
