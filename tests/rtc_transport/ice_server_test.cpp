/*
 * Tests parse_ice_server and redact_ice_server. parse_ice_server splits a stun: or turn: URL into
 * its kind, host, port, TCP flag, user and password. When it refuses a URL it returns false and
 * writes a reason. redact_ice_server rewrites a URL for logs so that no user information shows.
 * The refusal test also makes sure the reason never quotes the password.
 */
#include <gtest/gtest.h>

#include "rtc/transport/ice_server.h"

using rtc::transport::IceServer;
using rtc::transport::parse_ice_server;
using rtc::transport::redact_ice_server;

namespace {

TEST(IceServer, ParsesTheForms)
{
    // Where a URL gives no port the expected port is 3478. Where it has no ?transport=tcp the
    // expected tcp flag is false.
    struct {
        const char* url;
        IceServer::Kind kind;
        const char* host;
        uint16_t port;
        bool tcp;
        const char* user;
        const char* password;
    } cases[] = {
        {"stun:stun.example.org", IceServer::Kind::Stun, "stun.example.org", 3478, false, "", ""},
        {"stun:192.0.2.1:19302", IceServer::Kind::Stun, "192.0.2.1", 19302, false, "", ""},
        {"STUN:[2001:db8::1]:3479", IceServer::Kind::Stun, "2001:db8::1", 3479, false, "", ""},
        {"turn:mipxel:mipxel@turn.example.org:18084?transport=udp", IceServer::Kind::Turn, "turn.example.org", 18084,
         false, "mipxel", "mipxel"},
        {"turn:u:p@127.0.0.1:3478?transport=tcp", IceServer::Kind::Turn, "127.0.0.1", 3478, true, "u", "p"},
        {"turn:u:p@h", IceServer::Kind::Turn, "h", 3478, false, "u", "p"},
        // A password with ":" "@" and "?" in it, raw or percent-encoded.
        {"turn:u:a:b@c?d@h:1?transport=tcp", IceServer::Kind::Turn, "h", 1, true, "u", "a:b@c?d"},
        {"turn:u%40x:p%3Aq@h:2", IceServer::Kind::Turn, "h", 2, false, "u@x", "p:q"},
    };
    // The raw-password case shows how the URL is split. The user ends at the first ':' and the
    // host starts after the last '@', so any ':', '@' and '?' in between stay in the password.
    // Percent escapes in the user and password are decoded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        IceServer s;
        std::string why;
        ASSERT_TRUE(parse_ice_server(c.url, &s, &why)) << why;
        EXPECT_EQ(c.kind, s.kind);
        EXPECT_EQ(c.host, s.host);
        EXPECT_EQ(c.port, s.port);
        EXPECT_EQ(c.tcp, s.tcp);
        EXPECT_EQ(c.user, s.user);
        EXPECT_EQ(c.password, s.password);
    }
}

TEST(IceServer, RefusesWhatWeCannotUseWithoutNamingTheSecret)
{
    // Every credentialed URL here uses secretpw as its password, so the last check below can tell
    // if a refusal reason echoes it.
    const char* bad[] = {
        "turns:u:secretpw@h:5349",      // TLS to the TURN server: not supported
        "turn:h:3478",                  // no credentials
        "turn:user@h",                  // no password
        "turn:u:secretpw@h:0",
        "turn:u:secretpw@h:65536",
        "turn:u:secretpw@h:12ab",
        "turn:u:secretpw@h?transport=sctp",
        "turn:u:secretpw@h?foo=bar",
        "turn:u:secretpw@[::1",
        "turn:u:secretpw@",
        "turn:u:bad%zzpw@h",
        "http://h",
        "",
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        IceServer s;
        std::string why;
        EXPECT_FALSE(parse_ice_server(url, &s, &why));
        // Every refusal must give a non-empty reason, and the reason must not contain the
        // password.
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(std::string::npos, why.find("secretpw"));
    }
}

TEST(IceServer, RedactionHidesUserInformation)
{
    // Everything between the scheme and the last '@' becomes ***, and the query string is kept. A
    // turns: URL is still redacted even though parsing refuses it. A URL with no user information
    // passes through unchanged.
    EXPECT_EQ("turn:***@h:18084?transport=udp", redact_ice_server("turn:mipxel:mipxel@h:18084?transport=udp"));
    EXPECT_EQ("turn:***@h:1", redact_ice_server("turn:u:pa?ss@word@h:1"));
    EXPECT_EQ("turns:***@h", redact_ice_server("turns:u:p@h"));
    EXPECT_EQ("stun:h:19302", redact_ice_server("stun:h:19302"));
}

}  // namespace
