/*
 * Parses and formats ICE candidate lines. parse_candidate trims the line, drops an optional "a=",
 * splits it on whitespace and checks each field before filling the output. format_candidate writes
 * the fields back in the same order. is_ip_literal tells an IP literal from a name such as an mDNS
 * host.
 */
#include "rtc/transport/candidate.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace rtc::transport {

namespace {

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_uint(const std::string& s, unsigned long max, unsigned long* out)
{
    // Ten digits at most, so priorities up to 4294967295 fit; the digit check rejects signs and
    // spaces, which strtoul alone would accept.
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v > max)
        return false;
    *out = v;
    return true;
}

bool is_ice_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

bool valid_address(const std::string& a)
{
    if (a.empty() || a.size() > 255)
        return false;
    for (char c : a)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '%'))
            return false;
    return true;
}

}  // namespace

bool is_ip_literal(const std::string& address)
{
    unsigned char buf[16];
    // 16 bytes hold an address of either family.
    return inet_pton(AF_INET, address.c_str(), buf) == 1 || inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

bool parse_candidate(const std::string& line_in, CandidateLine* out)
{
    std::string line = line_in;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])))
        start++;
    line = line.substr(start);
    if (line.compare(0, 2, "a=") == 0)
        line = line.substr(2);
    if (line.compare(0, 10, "candidate:") != 0)
        return false;
    line = line.substr(10);

    std::vector<std::string> t;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        t.push_back(w);
    if (t.size() < 8 || t[6] != "typ")
        return false;

    CandidateLine c;
    c.foundation = t[0];
    if (c.foundation.empty() || c.foundation.size() > 32)
        return false;
    for (char ch : c.foundation)
        if (!is_ice_char(ch))
            return false;
    unsigned long v;
    // The component must be 1 to 256.
    if (!parse_uint(t[1], 256, &v) || v == 0)
        return false;
    c.component = static_cast<unsigned>(v);
    c.transport = lower(t[2]);
    if (c.transport != "udp" && c.transport != "tcp")
        return false;
    if (!parse_uint(t[3], 0xffffffffUL, &v))
        return false;
    c.priority = static_cast<uint32_t>(v);
    c.address = t[4];
    if (!valid_address(c.address))
        return false;
    if (!parse_uint(t[5], 65535, &v))
        return false;
    c.port = static_cast<uint16_t>(v);
    c.type = lower(t[7]);
    if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
        return false;

    // Extensions come in name/value pairs.
    bool have_rport = false;
    // A trailing token without a value is ignored, as are names other than raddr, rport and
    // tcptype; a repeated name keeps its last value.
    for (size_t i = 8; i + 1 < t.size(); i += 2) {
        const std::string& name = t[i];
        const std::string& value = t[i + 1];
        if (name == "raddr") {
            if (!valid_address(value))
                return false;
            c.related_address = value;
        } else if (name == "rport") {
            if (!parse_uint(value, 65535, &v))
                return false;
            c.related_port = static_cast<uint16_t>(v);
            have_rport = true;
        } else if (name == "tcptype") {
            std::string tcp_type = lower(value);
            if (tcp_type != "active" && tcp_type != "passive" && tcp_type != "so")
                return false;
            // A tcptype on a UDP line is checked but not kept.
            if (c.transport == "tcp")
                c.tcp_type = std::move(tcp_type);
        }
    }
    // The related address and port come as a pair (RFC 8839 5.1).
    if (c.related_address.empty() != !have_rport)
        return false;
    // A TCP line without tcptype is taken as passive.
    if (c.transport == "tcp" && c.tcp_type.empty())
        c.tcp_type = "passive";
    *out = std::move(c);
    return true;
}

std::string format_candidate(const CandidateLine& c)
{
    std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                    std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
    // raddr and rport are written together or not at all, which matches what the parser requires.
    if (!c.related_address.empty())
        s += " raddr " + c.related_address + " rport " + std::to_string(c.related_port);
    if (c.transport == "tcp" && !c.tcp_type.empty())
        s += " tcptype " + c.tcp_type;
    return s;
}

}  // namespace rtc::transport
