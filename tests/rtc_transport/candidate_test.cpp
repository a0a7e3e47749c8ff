/*
 * Tests parse_candidate on real candidate lines, on malformed ones, and on a round trip through
 * format_candidate. A successful parse fills a CandidateLine with the foundation, component,
 * transport, priority, address, port, type and the optional related address, related port and TCP
 * type. A failed parse returns false. format_candidate turns such a struct back into text, and the
 * last test expects that text to match the line it was parsed from.
 */
#include <gtest/gtest.h>

#include "rtc/transport/candidate.h"

using rtc::transport::CandidateLine;
using rtc::transport::format_candidate;
using rtc::transport::parse_candidate;

namespace {

TEST(Candidate, ParsesBrowserAndLibniceLines)
{
    // One CandidateLine is reused for all three parses. The checks after each parse only look at
    // fields that line carries.
    CandidateLine c;
    // Chromium, with its extension attributes.
    ASSERT_TRUE(parse_candidate("candidate:3313003421 1 udp 2122260223 10.77.0.2 53215 typ host generation 0 "
                                "ufrag Hj7g network-id 1",
                                &c));
    EXPECT_EQ("3313003421", c.foundation);
    EXPECT_EQ(1u, c.component);
    EXPECT_EQ("udp", c.transport);
    EXPECT_EQ(2122260223u, c.priority);
    EXPECT_EQ("10.77.0.2", c.address);
    EXPECT_EQ(53215, c.port);
    EXPECT_EQ("host", c.type);

    // SDP attribute form, upper-case transport, relay with its base.
    ASSERT_TRUE(parse_candidate("a=candidate:7 1 UDP 16777215 127.0.0.2 49160 typ relay raddr 127.0.0.1 rport 40000\r\n",
                                &c));
    // The transport comes back lower-case even when the line gives UDP. A leading a= and a
    // trailing CRLF are also accepted.
    EXPECT_EQ("udp", c.transport);
    EXPECT_EQ("relay", c.type);
    EXPECT_EQ("127.0.0.1", c.related_address);
    EXPECT_EQ(40000, c.related_port);

    // An IPv6 address is taken as a bare token, with no brackets, and TCP is folded to lower case
    // like UDP.
    ASSERT_TRUE(parse_candidate("candidate:2 1 TCP 1015023870 ::1 9 typ host tcptype active", &c));
    EXPECT_EQ("tcp", c.transport);
    EXPECT_EQ("active", c.tcp_type);
    EXPECT_EQ("::1", c.address);
}

TEST(Candidate, RefusesBrokenLines)
{
    // Each line breaks one rule. The last one shows that a different SDP attribute is not read as
    // a candidate.
    const char* bad[] = {
        "",
        "candidate:",
        "candidate:1 1 udp 1 127.0.0.1 5000",                  // no type
        "candidate:1 1 udp 1 127.0.0.1 5000 type host",        // "typ" misspelt
        "candidate:1 0 udp 1 127.0.0.1 5000 typ host",         // component 0
        "candidate:1 1 udp 4294967296 127.0.0.1 5000 typ host", // priority overflow
        "candidate:1 1 udp 1 127.0.0.1 -5 typ host",
        "candidate:1 1 udp 1 127.0.0.1 5000 typ magic",
        "candidate:1 1 udp 1 127.0.0.1;rm 5000 typ host",
        "candidate:1 1 tcp 1 127.0.0.1 5000 typ host tcptype sideways",
        "candidate:1 1 udp 1 127.0.0.1 5000 typ srflx raddr 10.0.0.1 rport 99999",
        "candidate:1 1 udp 1 127.0.0.1 5000 typ srflx rport 5000",          // rport without raddr
        "candidate:1 1 udp 1 127.0.0.1 5000 typ srflx raddr 10.0.0.1",      // raddr without rport
        "a=ice-ufrag:abcd",
    };
    for (const char* line : bad) {
        // Each bad line gets a fresh struct, so a partial fill from one case cannot affect the
        // next.
        CandidateLine c;
        EXPECT_FALSE(parse_candidate(line, &c)) << line;
    }
}

TEST(Candidate, FormatsWhatItParses)
{
    // These lines are already in the formatter's shape: lower-case transport, no a= prefix and no
    // extension attributes. They must come back as exactly the same text.
    const char* lines[] = {
        "candidate:1 1 udp 2015363327 127.0.0.1 40000 typ host",
        "candidate:4 1 udp 16777215 127.0.0.2 49160 typ relay raddr 127.0.0.1 rport 40000",
        "candidate:2 1 tcp 1015021823 127.0.0.1 40001 typ host tcptype passive",
    };
    for (const char* line : lines) {
        CandidateLine c;
        ASSERT_TRUE(parse_candidate(line, &c)) << line;
        EXPECT_EQ(line, format_candidate(c));
    }
}

}  // namespace
