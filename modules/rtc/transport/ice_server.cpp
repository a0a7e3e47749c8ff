/*
 * Parses the ICE server URLs of the configuration into IceServer values and makes a loggable form
 * of them. parse_ice_server runs the steps in a fixed order: scheme, then user information, then a
 * split at the first "?", then host and port, then the query. Each step writes its reason into
 * `why` and stops the parse at the first error. Nothing is written to `out` unless every step
 * passes. redact_ice_server works on the raw text alone and does not depend on the parser
 * accepting it.
 */
#include "rtc/transport/ice_server.h"

#include <cctype>
#include <cstdlib>

namespace rtc::transport {

namespace {

// Only `s` is lowercased before comparing, so `prefix` must be written in lower case; a prefix
// longer than `s` fails at the size check rather than reading past the end.
bool starts_with_nocase(const std::string& s, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; i++) {
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

// Gives the value of one hex digit in either case, or -1 for any other character, so callers can
// reject bad escapes.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// User names and passwords may be percent-encoded (":" or "@" inside them).
bool percent_decode(const std::string& in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // A "%" needs two more characters: "ab%4" fails here, while "%41" at the very end of the
        // string still decodes.
        if (i + 2 >= in.size())
            return false;
        int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        // Two digits make one byte, for example "%3A" gives 3*16+10 = 58, which is ":"; the loop
        // then skips both digits.
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// "stun:" or "turn:" (with or without "//"); `rest` is what follows.
bool parse_scheme(const std::string& url, IceServer* s, std::string* rest, std::string* why)
{
    // Checked first so that "turns:" gets its own reason instead of "unknown scheme".
    if (starts_with_nocase(url, "turns:")) {
        *why = "turns: is not supported";
        return false;
    } else if (starts_with_nocase(url, "stun:")) {
        s->kind = IceServer::Kind::Stun;
    } else if (starts_with_nocase(url, "turn:")) {
        s->kind = IceServer::Kind::Turn;
    } else {
        *why = "unknown scheme";
        return false;
    }
    *rest = url.substr(5);
    // Some writers put "//" after the scheme.
    if (rest->compare(0, 2, "//") == 0)
        *rest = rest->substr(2);
    return true;
}

// "user:password@" off the front of `rest`, when there.
bool parse_user_info(std::string* rest, IceServer* s, std::string* why)
{
    // The last "@" ends the user information, so a raw "@" or "?" inside a
    // password still parses.
    size_t at = rest->rfind('@');
    if (at == std::string::npos)
        return true;
    std::string info = rest->substr(0, at);
    *rest = rest->substr(at + 1);
    // The first ":" splits user from password, so the password may hold raw colons but the user
    // name may not: "u:a:b@h" gives user "u" and password "a:b".
    size_t colon = info.find(':');
    if (colon == std::string::npos) {
        *why = "user information without a password";
        return false;
    }
    // Each part is decoded on its own, so "%3A" in a user name gives a literal ":" without moving
    // the split.
    if (!percent_decode(info.substr(0, colon), &s->user) || !percent_decode(info.substr(colon + 1), &s->password)) {
        *why = "bad percent-encoding in the user information";
        return false;
    }
    return true;
}

// "host[:port]" or "[v6][:port]".
bool parse_host_port(const std::string& rest, IceServer* s, std::string* why)
{
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            *why = "unterminated IPv6 address";
            return false;
        }
        // Brackets are removed, so host holds "::1" for "[::1]:3479".
        s->host = rest.substr(1, close - 1);
        std::string tail = rest.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') {
                *why = "junk after the address";
                return false;
            }
            port = tail.substr(1);
        }
    } else {
        size_t colon = rest.find(':');
        // Without brackets the first ":" starts the port, so an IPv6 address has to be written in
        // brackets.
        s->host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    if (s->host.empty()) {
        *why = "no host";
        return false;
    }
    for (char c : s->host) {
        // The ":" allowed here is what lets a bracketed IPv6 address pass the same character
        // check.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
            *why = "bad host";
            return false;
        }
    }
    if (!port.empty()) {
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // strtol alone would accept a leading sign or blanks; requiring a digit first rejects
        // "+80" and " 80", and `end` rejects "80x". A missing port keeps the default in IceServer.
        if (*end != '\0' || p < 1 || p > 65535 || !std::isdigit(static_cast<unsigned char>(port[0]))) {
            *why = "bad port";
            return false;
        }
        s->port = static_cast<uint16_t>(p);
    }
    return true;
}

// "transport=udp|tcp", the one parameter there is.
bool parse_query(const std::string& query, IceServer* s, std::string* why)
{
    if (query.empty())
        return true;
    if (!starts_with_nocase(query, "transport=")) {
        *why = "unknown parameter";
        return false;
    }
    // Cuts off the ten characters of "transport=", whatever their case, and then lowercases the
    // value, so "TRANSPORT=TCP" sets tcp.
    std::string t = query.substr(10);
    for (auto& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "tcp")
        s->tcp = true;
    else if (t != "udp") {
        *why = "unknown transport";
        return false;
    }
    return true;
}

}  // namespace

bool parse_ice_server(const std::string& url, IceServer* out, std::string* why)
{
    IceServer s;
    std::string rest;
    if (!parse_scheme(url, &s, &rest, why) || !parse_user_info(&rest, &s, why))
        return false;
    std::string query;
    // The split happens after the user information is removed, so a "?" inside the password,
    // before the last "@", is not taken as the start of the query.
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!parse_host_port(rest, &s, why) || !parse_query(query, &s, why))
        return false;
    // Checked only after a full parse, so a TURN URL that is badly formed reports that fault
    // rather than the missing credentials.
    if (s.kind == IceServer::Kind::Turn && (s.user.empty() || s.password.empty())) {
        *why = "TURN server without credentials";
        return false;
    }
    if (s.kind == IceServer::Kind::Stun && (!s.user.empty() || s.tcp)) {
        // Harmless, but nothing we would use: keep it simple and strict.
        s.user.clear();
        s.password.clear();
        s.tcp = false;
    }
    *out = std::move(s);
    return true;
}

// Keeps the scheme and the text from the last "@" on: "turn:u:p@h:3478" gives "turn:***@h:3478".
// Without an "@" after the first ":" the URL comes back unchanged.
std::string redact_ice_server(const std::string& url)
{
    size_t colon = url.find(':');
    size_t at = url.rfind('@');
    if (colon == std::string::npos || at == std::string::npos || at < colon)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace rtc::transport
