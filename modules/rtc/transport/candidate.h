// ICE candidate lines (RFC 8839 grammar), "candidate:..." with or without
// the "a=" of the SDP attribute.
#pragma once

#include <cstdint>
#include <string>

namespace rtc::transport {

struct CandidateLine {
    std::string foundation;
    unsigned component = 1;
    std::string transport;  // "udp" or "tcp"
    uint32_t priority = 0;
    std::string address;    // IP literal, or a name (mDNS ".local")
    uint16_t port = 0;
    std::string type;       // "host", "srflx", "prflx", "relay"
    std::string related_address;
    uint16_t related_port = 0;
    std::string tcp_type;   // "active", "passive", "so" for TCP
};

// false for a line that does not follow the grammar. Unknown extension
// attributes after the type are skipped.
bool parse_candidate(const std::string& line, CandidateLine* out);

// "candidate:..." without "a=".
std::string format_candidate(const CandidateLine& c);

// True when the address is a literal IPv4 or IPv6 address.
bool is_ip_literal(const std::string& address);

}  // namespace rtc::transport
