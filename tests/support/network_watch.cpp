#include "support/network_watch.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/command.h"
#include "support/support.h"

namespace testsupport {

namespace {

// Caps foreign_. Once it holds 100 entries, new endpoints are dropped without notice.
constexpr size_t kMaxForeign = 100;

// Runs ip with a 10 s limit; on failure, error carries its merged output.
bool ip(const std::vector<std::string>& args, std::string* error)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.timeout_ms = 10000;
    command_result_t r = run_command(argv, o);
    if (r.status == 0)
        return true;
    *error = "ip failed: " + r.output;
    return false;
}

// The second word of each nameserver line of /etc/resolv.conf, in file order.
std::vector<std::string> name_servers()
{
    std::vector<std::string> out;
    std::istringstream resolv(read_file("/etc/resolv.conf"));
    for (std::string line; std::getline(resolv, line);) {
        std::istringstream words(line);
        std::string key, addr;
        words >> key >> addr;
        if (key == "nameserver" && !addr.empty())
            out.push_back(addr);
    }
    return out;
}

// The question of a DNS query: "name type", or empty when it does not parse.
std::string question(const uint8_t* p, size_t n, size_t* end)
{
    // Needs the 12-byte header and a nonzero QDCOUNT in bytes 4-5, and reads only the first
    // question. Labels must be uncompressed, each at most 63 bytes, with the name at most 253. A
    // compression pointer's length byte of 0xC0 or more therefore fails the 63 check.
    if (n < 12 || ((p[4] << 8) | p[5]) == 0)
        return "";
    std::string name;
    size_t i = 12;
    while (i < n && p[i] != 0) {
        size_t len = p[i];
        if (len > 63 || i + 1 + len > n || name.size() + len > 253)
            return "";
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(p + i + 1), len);
        i += 1 + len;
    }
    // QTYPE and QCLASS follow the zero byte, two bytes each. For a.b, the labels fill bytes 12-15,
    // the zero is at 16, QTYPE at 17-18, and end is 21.
    if (i + 5 > n)
        return "";
    const unsigned type = (p[i + 1] << 8) | p[i + 2];
    *end = i + 5;
    return (name.empty() ? "." : name) + " " + std::to_string(type);
}

// The destination port is read from bytes 2-3 of the transport header, the same place in UDP and
// TCP. Other protocols are named by number, without a port. IPv6 addresses are bracketed so the
// port suffix stays unambiguous.
std::string endpoint(int family, const uint8_t* addr, const uint8_t* l4, size_t l4_len, int proto)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, addr, text, sizeof text);
    std::string name = proto == IPPROTO_UDP ? "udp" : proto == IPPROTO_TCP ? "tcp" : "ip proto " + std::to_string(proto);
    std::string a = family == AF_INET6 ? std::string("[") + text + "]" : std::string(text);
    if ((proto == IPPROTO_UDP || proto == IPPROTO_TCP) && l4_len >= 4)
        return name + " " + a + ":" + std::to_string((l4[2] << 8) | l4[3]);
    return name + " " + a;
}

}  // namespace

NetworkWatch::NetworkWatch()
{
    // A SOCK_DGRAM packet socket strips link headers, so each buffer starts at the IP or ARP
    // header, and sll_protocol says which one.
    packet_fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (packet_fd_ < 0) {
        error_ = std::string("packet socket: ") + std::strerror(errno);
        return;
    }
    for (const auto& ns : name_servers()) {
        const bool v6 = ns.find(':') != std::string::npos;
        // Adding the name server's address to lo keeps queries to it inside the namespace, where
        // the socket bound below receives them.
        if (!ip({v6 ? "-6" : "-4", "addr", "add", ns + (v6 ? "/128" : "/32"), "dev", "lo"}, &error_))
            return;
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(53);
            inet_pton(AF_INET6, ns.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(53);
            inet_pton(AF_INET, ns.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            error_ = "name server stub on " + ns + ": " + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return;
        }
        dns_fds_.push_back(fd);
        // The raw address bytes, 4 or 16 of them, compared against packet destinations in to_stub.
        stub_addresses_.emplace_back(v6 ? std::string(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 16)
                                        : std::string(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr), 4));
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        return;
    }
    // Started only once every descriptor run() polls is open, and ok_ is set only here. An earlier
    // return therefore leaves no thread, and the destructor just closes what was opened.
    thread_ = std::thread([this] { run(); });
    ok_ = true;
}

NetworkWatch::~NetworkWatch()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : dns_fds_)
        close(fd);
    if (packet_fd_ >= 0)
        close(packet_fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

std::vector<std::string> NetworkWatch::lookups() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
}

std::vector<std::string> NetworkWatch::foreign() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return foreign_;
}

void NetworkWatch::run()
{
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {packet_fd_, POLLIN, 0}};
    for (int fd : dns_fds_)
        fds.push_back({fd, POLLIN, 0});
    for (;;) {
        // With no timeout, poll returns only for a packet, a query, the wake write or an error.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents)
            on_packet(packet_fd_);
        for (size_t i = 2; i < fds.size(); i++)
            if (fds[i].revents)
                on_dns(fds[i].fd);
    }
}

// Every query is answered "no such name", so the asker does not wait.
void NetworkWatch::on_dns(int fd)
{
    uint8_t buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0)
        return;
    size_t end = 0;
    std::string q = question(buf, size_t(n), &end);
    {
        std::lock_guard<std::mutex> lock(mu_);
        lookups_.push_back(q.empty() ? "(a query that does not parse)" : q);
    }
    // A query that does not parse is logged but gets no answer, since the end of its question is
    // unknown.
    if (q.empty())
        return;
    // The reply reuses the query's own bytes: ID and question count are kept, flags rewritten and
    // the other counts zeroed. Only end bytes, header plus question, are sent back.
    buf[2] = 0x80 | (buf[2] & 0x01);  // a response; RD as asked
    buf[3] = 0x80 | 3;                // RA, NXDOMAIN
    std::memset(buf + 6, 0, 6);       // no answer, authority or additional records
    sendto(fd, buf, end, 0, reinterpret_cast<sockaddr*>(&from), from_len);
}

void NetworkWatch::on_packet(int fd)
{
    uint8_t p[2048];
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Only frames the namespace sends count. Received copies, including lo's echo of each frame
    // sent on it, are skipped, so each packet is noted once.
    if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING)
        return;
    const uint16_t proto = ntohs(from.sll_protocol);
    if (proto == ETH_P_IP && n >= 20) {
        // The header length is the IHL field in 32-bit words (5 gives 20 bytes) and locates the
        // transport header. The destination address is at byte 16 and the protocol at byte 9.
        const size_t ihl = size_t(p[0] & 0x0F) * 4;
        const uint8_t* dst = p + 16;
        if (dst[0] == 127 || (dst[0] == 10 && dst[1] == 77 && dst[2] == 0) || to_stub(dst, 4))
            return;
        note_foreign(endpoint(AF_INET, dst, p + ihl, n > ssize_t(ihl) ? size_t(n) - ihl : 0, p[9]));
    } else if (proto == ETH_P_ARP && n >= 28 && p[6] == 0 && p[7] == 1) {
        // The namespace's default route leads to one of its own addresses,
        // so any other address is asked for on the link and never answered:
        // the packet for it waits, the request shows the attempt.
        const uint8_t* target = p + 24;
        // Bytes 6-7 equal to 1 select ARP requests. In an Ethernet/IPv4 ARP packet the target
        // protocol address starts at byte 24.
        if (target[0] == 127 || (target[0] == 10 && target[1] == 77 && target[2] == 0) || to_stub(target, 4))
            return;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, target, text, sizeof text);
        note_foreign(std::string("arp ") + text);
    } else if (proto == ETH_P_IPV6 && n >= 40) {
        // The destination starts at byte 24 of the fixed 40-byte IPv6 header, and the next-header
        // value is at byte 6.
        const uint8_t* dst = p + 24;
        static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(dst, kLoopback, 16) == 0 || to_stub(dst, 16))
            return;
        const int next = p[6];
        if (dst[0] == 0xff && dst[1] == 0x02 && (next == IPPROTO_ICMPV6 || next == IPPROTO_HOPOPTS))
            return;  // the kernel's neighbour discovery and listener reports
        note_foreign(endpoint(AF_INET6, dst, p + 40, size_t(n) - 40, next));
    }
}

// The stub's own queries and answers: counted as lookups.
bool NetworkWatch::to_stub(const uint8_t* addr, size_t len) const
{
    // Lengths are compared first, so an IPv4 destination never matches a 16-byte stub address.
    for (const auto& a : stub_addresses_)
        if (a.size() == len && std::memcmp(a.data(), addr, len) == 0)
            return true;
    return false;
}

void NetworkWatch::note_foreign(std::string what)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The linear search keeps first-seen order and stays short under the cap.
    if (foreign_.size() < kMaxForeign && std::find(foreign_.begin(), foreign_.end(), what) == foreign_.end())
        foreign_.push_back(std::move(what));
}

}  // namespace testsupport
