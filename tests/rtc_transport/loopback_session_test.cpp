// Two of our own sessions in one process, on loopback: both are controlled
// agents, so libnice's role-conflict repair also gets exercised.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <functional>

#include "logger/logger.h"
#include "rtc/transport.h"
#include "rtc/transport/ice_session.h"
#include "session_helpers.h"
#include "support/netns.h"
#include "support/support.h"

using namespace rtc::transport;
using transport_test::Recorder;

namespace {

// Time limit in milliseconds for a pair to reach Connected, Failed or a gathered state in these
// tests.
constexpr int kConnectMs = 20000;

// Two sessions wired to each other through their recorders. Each candidate one side gathers goes
// to the other side's add_remote_candidate. ra and rb are declared before a and b, so the
// recorders are destroyed after the sessions that call into them.
struct SessionPair {
    Recorder ra, rb;
    std::unique_ptr<Session> a, b;

    // keep: which candidates travel between the two.
    explicit SessionPair(const Config& config = transport_test::loopback_config(),
                         std::function<bool(const std::string&)> keep = {})
    {
        a = make_ice_session(config, &ra);
        b = make_ice_session(config, &rb);
        // The sinks capture this, so a SessionPair must stay where it is while its sessions run.
        // An empty keep passes every candidate.
        ra.set_candidate_sink([this, keep](const std::string& c) {
            if (!keep || keep(c))
                b->add_remote_candidate(c);
        });
        rb.set_candidate_sink([this, keep](const std::string& c) {
            if (!keep || keep(c))
                a->add_remote_candidate(c);
        });
    }

    // a plays a_role and b plays the opposite role. When a_sees_fingerprint is non-empty it
    // replaces the fingerprint a expects from b, so verification can be made to fail on a alone.
    void start(DtlsRole a_role, bool sctp, std::string a_sees_fingerprint = "")
    {
        RemoteParams for_a = transport_test::remote_of(*b, a_role, sctp);
        if (!a_sees_fingerprint.empty())
            for_a.fingerprint = a_sees_fingerprint;
        RemoteParams for_b =
            transport_test::remote_of(*a, a_role == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client, sctp);
        // Both sessions start gathering before either is given the other's parameters. An ASSERT
        // failing here returns only from start, not from the calling test.
        ASSERT_EQ(0, a->start());
        ASSERT_EQ(0, b->start());
        ASSERT_EQ(0, a->set_remote(for_a));
        ASSERT_EQ(0, b->set_remote(for_b));
    }

    // Closes both sessions before destroying them. It then expects wait_for_sessions_ended to
    // succeed within 10 s, so a session that lingers fails this test and not a later one.
    ~SessionPair()
    {
        if (a)
            a->close();
        if (b)
            b->close();
        a.reset();
        b.reset();
        EXPECT_TRUE(wait_for_sessions_ended(10000));
    }
};

// One parameter set: the DTLS role a plays, and whether SCTP is negotiated as well as media.
struct Case {
    DtlsRole a_role;
    bool sctp;
};

class LoopbackConnect : public ::testing::TestWithParam<Case> {};

TEST_P(LoopbackConnect, ConnectsAndCarriesSrtpBothWays)
{
    SessionPair p;
    p.start(GetParam().a_role, GetParam().sctp);
    ASSERT_TRUE(p.ra.wait_state(State::Connected, kConnectMs));
    ASSERT_TRUE(p.rb.wait_state(State::Connected, kConnectMs));
    EXPECT_EQ(State::Connected, p.a->state());

    // a's history must be exactly Connecting then Connected, with no Failed state or repeated
    // state along the way.
    std::vector<State> expect = {State::Connecting, State::Connected};
    EXPECT_EQ(expect, p.ra.states());

    // selected_pair gives address:port strings, and both ends are on 127.0.0.1.
    std::string local, remote;
    ASSERT_TRUE(p.a->selected_pair(&local, &remote));
    EXPECT_EQ(0u, local.find("127.0.0.1:"));
    EXPECT_EQ(0u, remote.find("127.0.0.1:"));
    // selected_candidates gives the full candidate lines of the pair.
    std::string lc, rc;
    ASSERT_TRUE(p.a->selected_candidates(&lc, &rc));
    EXPECT_EQ(0u, lc.find("candidate:"));

    // Media protected on one side comes out plain on the other, both ways,
    // and a resent packet (a NACK answer) is protected again.
    auto pkt = transport_test::rtp_packet(96, 1000, 90000, 0x11223344, 1000);
    EXPECT_EQ(0, p.a->send_rtp(pkt.data(), pkt.size()));
    EXPECT_EQ(0, p.a->send_rtp(pkt.data(), pkt.size()));
    auto rr = transport_test::rtcp_receiver_report(0x55667788);
    EXPECT_EQ(0, p.b->send_rtcp(rr.data(), rr.size()));
    // Only the first packet received is compared, byte for byte, with what was sent.
    ASSERT_TRUE(p.rb.wait([&] { return !p.rb.rtp().empty(); }, 5000));
    ASSERT_TRUE(p.ra.wait([&] { return !p.ra.rtcp().empty(); }, 5000));
    EXPECT_EQ(pkt, p.rb.rtp()[0]);
    EXPECT_EQ(rr, p.ra.rtcp()[0]);
}

// Names each of the four instances from a's role and the SCTP flag. For example, Server with sctp
// true gives ServerWithSctp.
INSTANTIATE_TEST_SUITE_P(Roles, LoopbackConnect,
                         ::testing::Values(Case{DtlsRole::Client, false}, Case{DtlsRole::Server, false},
                                           Case{DtlsRole::Client, true}, Case{DtlsRole::Server, true}),
                         [](const auto& info) {
                             return std::string(info.param.a_role == DtlsRole::Client ? "Client" : "Server") +
                                    (info.param.sctp ? "WithSctp" : "MediaOnly");
                         });

// A datagram with a forged source: the peer's address and port, sent
// through a raw socket (needs CAP_NET_RAW, here inside a namespace of the
// test's own).
bool send_forged_udp(const std::string& from, const std::string& to, const std::vector<uint8_t>& payload,
                     std::string* why)
{
    // Splits at the last ':' and parses the host as IPv4. A port of 0 counts as a failure.
    // std::stoi throws, rather than returning false, on a port that is not a number.
    auto split = [](const std::string& hp, in_addr* a, uint16_t* port) {
        size_t c = hp.rfind(':');
        return c != std::string::npos && inet_pton(AF_INET, hp.substr(0, c).c_str(), a) == 1 &&
               (*port = static_cast<uint16_t>(std::stoi(hp.substr(c + 1)))) != 0;
    };
    in_addr src{}, dst{};
    uint16_t sport = 0, dport = 0;
    if (!split(from, &src, &sport) || !split(to, &dst, &dport)) {
        *why = "not IPv4 addresses: " + from + " " + to;
        return false;
    }
    // If the raw socket cannot be opened, the reason carries strerror(errno), and the caller turns
    // it into a skip.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        *why = std::string("raw socket: ") + strerror(errno);
        return false;
    }
    // The kernel adds the IP header; the UDP header is ours, checksum 0
    // (none, allowed over IPv4). Binding sets the source address.
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_addr = src;
    bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to);
    std::vector<uint8_t> d(8);
    // The UDP length counts the 8-byte header plus the payload. The 20-byte forged record gives
    // 28, written big-endian into bytes 4 and 5. Bytes 6 and 7 stay zero, which is the checksum.
    const uint16_t len = static_cast<uint16_t>(8 + payload.size());
    // Ports are written high byte first, as network byte order requires.
    d[0] = sport >> 8;
    d[1] = sport & 255;
    d[2] = dport >> 8;
    d[3] = dport & 255;
    d[4] = len >> 8;
    d[5] = len & 255;
    d.insert(d.end(), payload.begin(), payload.end());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = dst;
    ssize_t n = sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
    // A send that writes fewer bytes than the datagram also counts as a failure.
    if (n != static_cast<ssize_t>(d.size())) {
        *why = std::string("raw send: ") + strerror(errno);
        return false;
    }
    return true;
}

// With a pair connected inside a namespace of its own, a truncated DTLS record spoofed from b's
// selected address must be dropped by a. It must not cause a transition, a logged read failure or
// a stall in media from b.
TEST(LoopbackSession, ForgedShortDtlsRecordFromThePeersAddressIsDropped)
{
    // The test is skipped, not failed, when the namespace cannot be made.
    testsupport::NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << ns.error();
    testsupport::LogCapture log;
    SessionPair p;
    p.start(DtlsRole::Client, false);
    ASSERT_TRUE(p.ra.wait_state(State::Connected, kConnectMs));
    ASSERT_TRUE(p.rb.wait_state(State::Connected, kConnectMs));
    std::string a_end, b_end;
    // a_end is a's side of the selected pair and b_end is b's, so the forged datagram reaches a
    // from b's exact address and port.
    ASSERT_TRUE(p.a->selected_pair(&a_end, &b_end));
    // Application data of the current epoch, 7 bytes: less than AES-GCM's
    // explicit nonce and tag.
    const std::vector<uint8_t> forged = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7};
    std::string why;
    // A send that fails, for example without raw-socket rights, skips the test.
    if (!send_forged_udp(b_end, a_end, forged, &why))
        GTEST_SKIP() << why;
    // The stream goes on: media from b still comes out at a.
    auto pkt = transport_test::rtp_packet(96, 1, 90000, 0x11223344, 200);
    // The predicate sends a packet itself, so each evaluation by wait sends one more RTP packet
    // from b until one shows up at a.
    ASSERT_TRUE(p.ra.wait(
        [&] {
            p.b->send_rtp(pkt.data(), pkt.size());
            return !p.ra.rtp().empty();
        },
        5000));
    EXPECT_EQ(State::Connected, p.a->state());
    EXPECT_FALSE(log.has_text("dtls: read failed"));
    // The state history being unchanged shows the forged record caused no transition at all.
    EXPECT_EQ((std::vector<State>{State::Connecting, State::Connected}), p.ra.states());
}

TEST(LoopbackSession, ConnectsOverIceTcpAlone)
{
    // ICE-TCP is enabled and keep passes only lines containing " tcp ". UDP candidates never reach
    // the peer, so any selected pair must use TCP.
    Config config = transport_test::loopback_config();
    config.ice_tcp = true;
    SessionPair p(config, [](const std::string& c) { return c.find(" tcp ") != std::string::npos; });
    p.start(DtlsRole::Client, true);
    ASSERT_TRUE(p.ra.wait_state(State::Connected, kConnectMs));
    ASSERT_TRUE(p.rb.wait_state(State::Connected, kConnectMs));
    std::string local, remote;
    ASSERT_TRUE(p.a->selected_candidates(&local, &remote));
    EXPECT_NE(std::string::npos, local.find(" tcp ")) << local;
    // Every active TCP candidate a gathers must show port 9 as its host port. Passive candidates
    // are not checked.
    for (const auto& c : p.ra.candidates()) {
        if (c.find("tcptype active") != std::string::npos) {
            EXPECT_NE(std::string::npos, c.find(" 9 typ host")) << c;  // RFC 6544's discard port
        }
    }
    auto pkt = transport_test::rtp_packet(96, 5, 5, 5, 1100);
    EXPECT_EQ(0, p.a->send_rtp(pkt.data(), pkt.size()));
    ASSERT_TRUE(p.rb.wait([&] { return !p.rb.rtp().empty(); }, 5000));
    EXPECT_EQ(pkt, p.rb.rtp()[0]);
}

TEST(LoopbackSession, WrongFingerprintFailsAndNeverConnects)
{
    testsupport::LogCapture log;
    SessionPair p;
    // A copy of b's real fingerprint with the first character changed: A becomes B and anything
    // else becomes A. It has the same length and format but never matches.
    std::string wrong = p.b->local_params().fingerprint;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    p.start(DtlsRole::Client, false, wrong);
    ASSERT_TRUE(p.ra.wait_state(State::Failed, kConnectMs));
    // The far end hears the alert and fails too.
    ASSERT_TRUE(p.rb.wait_state(State::Failed, kConnectMs));
    // No entry in a's history may be Connected, so verification must fail before the session ever
    // reports a connection.
    for (State s : p.ra.states())
        EXPECT_NE(State::Connected, s);
    auto pkt = transport_test::rtp_packet(96, 1, 1, 1, 100);
    // Sending on a failed session returns -1.
    EXPECT_EQ(-1, p.a->send_rtp(pkt.data(), pkt.size()));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "dtls: remote certificate does not match the fingerprint"));
}

TEST(LoopbackSession, CloseReportsClosedOnceAndThePeerFollows)
{
    // The close path is checked twice, once with only media over DTLS and once with SCTP as well.
    for (bool sctp : {false, true}) {
        SCOPED_TRACE(sctp ? "with SCTP" : "media only");
        SessionPair p;
        p.start(DtlsRole::Client, sctp);
        ASSERT_TRUE(p.ra.wait_state(State::Connected, kConnectMs));
        ASSERT_TRUE(p.rb.wait_state(State::Connected, kConnectMs));

        // closed_on stays default-constructed unless Closed arrives through the hook, so the check
        // below also fails if Closed never comes.
        std::thread::id closed_on;
        p.ra.set_state_hook([&](State s) {
            if (s == State::Closed)
                closed_on = std::this_thread::get_id();
        });
        p.a->close();
        EXPECT_EQ(std::this_thread::get_id(), closed_on);  // on the caller's thread
        EXPECT_EQ(1, p.ra.closed_count());
        // A second close on a closed session must not report Closed again, so the count stays 1.
        p.a->close();
        EXPECT_EQ(1, p.ra.closed_count());
        EXPECT_EQ(State::Closed, p.a->state());
        auto pkt = transport_test::rtp_packet(96, 1, 1, 1, 100);
        EXPECT_EQ(-1, p.a->send_rtp(pkt.data(), pkt.size()));

        // close_notify (or the SCTP abort before it) reaches the other side.
        ASSERT_TRUE(p.rb.wait_state(State::Closed, 5000));
        EXPECT_EQ(1, p.rb.closed_count());
        EXPECT_EQ(-1, p.b->send_rtp(pkt.data(), pkt.size()));
    }
}

// A session that was never started reports New, refuses both kinds of send and has no selected
// pair. It already has local ICE credentials and a SHA-256 certificate fingerprint.
TEST(LoopbackSession, SendBeforeConnectedIsRefused)
{
    Recorder r;
    auto s = make_ice_session(transport_test::loopback_config(), &r);
    // make_ice_session can return an empty pointer, so later calls would crash without this check.
    ASSERT_TRUE(s);
    auto pkt = transport_test::rtp_packet(96, 1, 1, 1, 100);
    EXPECT_EQ(-1, s->send_rtp(pkt.data(), pkt.size()));
    EXPECT_EQ(-1, s->send_rtcp(pkt.data(), pkt.size()));
    EXPECT_EQ(State::New, s->state());
    std::string l, rm;
    EXPECT_FALSE(s->selected_pair(&l, &rm));
    LocalParams lp = s->local_params();
    EXPECT_GE(lp.ice_ufrag.size(), 4u);
    EXPECT_GE(lp.ice_pwd.size(), 22u);
    EXPECT_EQ("sha-256", lp.fingerprint_algorithm);
    EXPECT_EQ(95u, lp.fingerprint.size());  // 32 bytes as "AB:" groups
    s.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

TEST(LoopbackSession, GathersHostCandidatesOnTheGivenAddressOnly)
{
    Recorder r;
    auto s = make_ice_session(transport_test::loopback_config(), &r);
    ASSERT_EQ(0, s->start());
    // A second start on the same session is refused with -1.
    EXPECT_EQ(-1, s->start());
    ASSERT_TRUE(r.wait_gathered(10000));
    auto c = r.candidates();
    ASSERT_FALSE(c.empty());
    for (const auto& line : c) {
        EXPECT_EQ(0u, line.find("candidate:")) << line;
        EXPECT_NE(std::string::npos, line.find(" udp ")) << line;
        EXPECT_NE(std::string::npos, line.find(" 127.0.0.1 ")) << line;
        EXPECT_NE(std::string::npos, line.find(" typ host")) << line;
    }
    // Destroying the only session must let wait_for_sessions_ended succeed, so nothing from this
    // test lingers.
    s.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

// Remote candidates are added before start or set_remote. A result of 0 means the line was
// accepted or quietly ignored. -1 marks a line with no port, an unknown transport, a port above
// 65535, or a line that is not a candidate at all.
TEST(LoopbackSession, RemoteCandidateForms)
{
    Recorder r;
    auto s = make_ice_session(transport_test::loopback_config(), &r);
    struct {
        const char* line;
        int result;
    } cases[] = {
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", 0},
        {"a=candidate:1 1 UDP 2122260223 127.0.0.1 50001 typ host generation 0", 0},
        {"candidate:2 1 udp 1686052607 203.0.113.5 50002 typ srflx raddr 10.0.0.2 rport 50002", 0},
        {"candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", 0},
        {"candidate:4 2 udp 2122260222 127.0.0.1 50003 typ host", 0},     // RTCP component: ignored
        {"candidate:5 1 udp 2122260223 0c1d2e3f.local 50004 typ host", 0},  // mDNS: skipped
        {"", 0},                                                          // end of candidates
        {"candidate:1 1 udp 2122260223 127.0.0.1 typ host", -1},
        {"candidate:1 1 sctp 2122260223 127.0.0.1 50000 typ host", -1},
        {"candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", -1},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96", -1},
        {"garbage", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, s->add_remote_candidate(c.line)) << c.line;
    s.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

TEST(LoopbackSession, RemoteCandidatesAreCappedPerSession)
{
    testsupport::LogCapture log;
    Recorder r;
    auto s = make_ice_session(transport_test::loopback_config(), &r);
    for (int i = 0; i < 1000; i++) {
        std::string line = "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0." + std::to_string(1 + i % 200) +
                           " " + std::to_string(20000 + i) + " typ host";
        EXPECT_EQ(0, s->add_remote_candidate(line)) << line;
    }
    EXPECT_EQ(1, log.count("ice: more than 64 remote candidates; ignoring the rest"));
    s.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

// set_remote needs both the ICE password and the fingerprint. Giving the same parameters again is
// accepted. A different ufrag, meaning an ICE restart, is refused, and so is any set_remote after
// close.
TEST(LoopbackSession, SetRemoteRejectsIncompleteParametersAndIceRestarts)
{
    Recorder r;
    auto s = make_ice_session(transport_test::loopback_config(), &r);
    RemoteParams good;
    good.ice_ufrag = "abcd";
    good.ice_pwd = "0123456789012345678901";
    good.fingerprint_algorithm = "sha-256";
    good.fingerprint = "AB:CD";
    RemoteParams no_fp = good;
    no_fp.fingerprint.clear();
    RemoteParams no_pwd = good;
    no_pwd.ice_pwd.clear();
    EXPECT_EQ(-1, s->set_remote(no_fp));
    EXPECT_EQ(-1, s->set_remote(no_pwd));
    EXPECT_EQ(0, s->set_remote(good));
    EXPECT_EQ(0, s->set_remote(good));  // the same offer again
    RemoteParams other = good;
    other.ice_ufrag = "efgh";
    EXPECT_EQ(-1, s->set_remote(other));
    s->close();
    EXPECT_EQ(-1, s->set_remote(good));
    s.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

// A recorder whose RTCP callback takes its time.
struct SlowRtcp : Recorder {
    std::atomic<bool> entered{false}, finished{false};
    // Sets entered on arrival and finished 300 ms later. If a destructor returns while finished is
    // false, it did not wait for the callback.
    void on_rtcp(const uint8_t*, size_t) override
    {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
    }
};

// c reports to the slow recorder. c is destroyed while an RTCP callback caused by d's receiver
// report is still sleeping inside on_rtcp.
TEST(LoopbackSession, DestructorWaitsForACallbackInProgress)
{
    SlowRtcp slow;
    Recorder other;
    auto c = make_ice_session(transport_test::loopback_config(), &slow);
    auto d = make_ice_session(transport_test::loopback_config(), &other);
    slow.set_candidate_sink([&](const std::string& x) { d->add_remote_candidate(x); });
    other.set_candidate_sink([&](const std::string& x) { c->add_remote_candidate(x); });
    ASSERT_EQ(0, c->start());
    ASSERT_EQ(0, d->start());
    ASSERT_EQ(0, c->set_remote(transport_test::remote_of(*d, DtlsRole::Client, false)));
    ASSERT_EQ(0, d->set_remote(transport_test::remote_of(*c, DtlsRole::Server, false)));
    ASSERT_TRUE(slow.wait_state(State::Connected, kConnectMs));
    ASSERT_TRUE(other.wait_state(State::Connected, kConnectMs));

    auto rr = transport_test::rtcp_receiver_report(7);
    ASSERT_EQ(0, d->send_rtcp(rr.data(), rr.size()));
    ASSERT_TRUE(testsupport::eventually([&] { return slow.entered.load(); }, 5000));
    // Destroying c must block until on_rtcp returns, so finished is already true on the next line.
    // slow outlives c because it is declared first.
    c.reset();
    EXPECT_TRUE(slow.finished.load());  // so the listener may go right after
    d->close();
    d.reset();
    EXPECT_TRUE(wait_for_sessions_ended(10000));
}

TEST(LoopbackSession, DestroyedFromInsideItsOwnCallback)
{
    SessionPair p;
    std::atomic<bool> destroyed{false};
    p.ra.set_state_hook([&](State s) {
        if (s == State::Connected) {
            // The pair's destructor sees a already empty and closes only b. b reaching Closed
            // shows the peer is still told when a session is destroyed on its own thread.
            p.a.reset();  // on the session's own thread: must neither wait nor crash
            destroyed = true;
        }
    });
    p.start(DtlsRole::Server, false);
    ASSERT_TRUE(testsupport::eventually([&] { return destroyed.load(); }, kConnectMs));
    // b must go to Closed within 5 s after a was destroyed inside its own callback.
    ASSERT_TRUE(p.rb.wait_state(State::Closed, 5000));
}

}  // namespace
