// Inside a NetNamespace of the test's own: records every name anything in
// the namespace looks up and every IP packet it sends elsewhere than
// loopback and the namespace's own addresses (10.77.0.0/24).
//
// Lookups: the name servers of /etc/resolv.conf become addresses of the
// namespace's loopback, where a stub of ours answers every query "no such
// name" and keeps the names asked. Packets: a packet socket sees every
// packet sent on every link of the namespace (a query to the stub counts
// as a lookup only). The kernel's own IPv6 neighbour discovery and listener
// reports (ICMPv6 to ff02::/16) are no one's attempt and are not counted.
// Create it after the NetNamespace, on the thread that entered it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class NetworkWatch {
public:
    NetworkWatch();
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Names asked of the stub name servers, in order ("turn.example A").
    std::vector<std::string> lookups() const;
    // Attempts to reach another address, each once (at most 100):
    // "udp 203.0.113.7:3478" for a packet that went out, "arp 203.0.113.7"
    // for one held back while its address was asked for on a link.
    std::vector<std::string> foreign() const;

private:
    void run();
    void on_dns(int fd);
    void on_packet(int fd);
    void note_foreign(std::string what);
    bool to_stub(const uint8_t* addr, size_t len) const;

    std::vector<int> dns_fds_;
    std::vector<std::string> stub_addresses_;  // the name servers, as bytes
    int packet_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> lookups_, foreign_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace testsupport
