// A UDP socket on 127.0.0.1 standing in for a remote media peer: it binds
// a free port, names itself as a host candidate, sends to one target port
// and receives datagrams with a timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int port() const { return port_; }
    // "candidate:... 127.0.0.1 <port> typ host"
    std::string candidate() const;
    void set_target(int port) { target_ = port; }

    void send(const std::vector<uint8_t>& data) const;
    // One datagram, or nullopt after `timeout_ms`.
    std::optional<std::vector<uint8_t>> receive(int timeout_ms = 5000) const;

    // Datagrams until one matches, or nullopt once `timeout_ms` has passed.
    template <typename F>
    std::optional<std::vector<uint8_t>> receive_until(F match, int timeout_ms = 5000) const;

private:
    int64_t now_ms() const;

    int fd_ = -1;
    int port_ = 0;
    int target_ = 0;
};

template <typename F>
std::optional<std::vector<uint8_t>> UdpPeer::receive_until(F match, int timeout_ms) const
{
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - now_ms();
        if (left <= 0)
            return std::nullopt;
        auto d = receive(static_cast<int>(left));
        if (!d)
            return std::nullopt;
        if (match(*d))
            return d;
    }
}

}  // namespace testsupport
