// ICE server URLs of the configuration: "stun:host[:port]" and
// "turn:user:password@host[:port][?transport=udp|tcp]". The credentials in
// them are secrets: only redact_ice_server() output may be logged.
#pragma once

#include <cstdint>
#include <string>

namespace rtc::transport {

struct IceServer {
    enum class Kind { Stun, Turn };
    Kind kind = Kind::Stun;
    std::string host;  // name or address, IPv6 without brackets
    uint16_t port = 3478;
    bool tcp = false;  // TURN over TCP
    std::string user;
    std::string password;
};

// false with a reason (free of credentials) for a URL we cannot use,
// "turns:" included.
bool parse_ice_server(const std::string& url, IceServer* out, std::string* why);

// The URL with any user information replaced by "***".
std::string redact_ice_server(const std::string& url);

}  // namespace rtc::transport
