// Unencrypted RTP/RTCP over one UDP socket on loopback, for tests of the
// media chain: no ICE checks, no DTLS. The remote address is the first
// remote candidate; only loopback addresses are used at either end.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "platform/unique_fd.h"
#include "rtc/rtp.h"
#include "rtc/transport.h"

namespace rtc::transport {

namespace {

// A socket address with the length that `bind`, `sendto` and `getsockname` need; `len` stays 0
// until `make_address` fills it.
struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
};

bool make_address(const std::string& host, uint16_t port, Address* out)
{
    std::memset(&out->storage, 0, sizeof out->storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
            return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out->len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out->len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Formats the address as "ip:port" with no brackets for IPv6, for example "::1:5000". Any other
// family gives ":0". Callers split off the port at the last colon.
std::string address_text(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Compares only the family, port and address bytes, so two IPv6 addresses that differ only in
// scope id or flow info count as equal.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

// Uses `std::random_device` directly for each character. The result always has exactly `n`
// characters from the 62-character alphabet.
std::string random_text(size_t n)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += kChars[rd() % (sizeof kChars - 1)];
    return s;
}

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
bool parse_candidate(std::string line, std::string* host, uint16_t* port)
{
    // Candidates from SDP lines arrive with an "a=" prefix, and trickled ones arrive without it;
    // both forms are accepted.
    if (line.rfind("a=", 0) == 0)
        line.erase(0, 2);
    if (line.rfind("candidate:", 0) != 0)
        return false;
    std::vector<std::string> t;
    size_t i = 10;
    // Splits on single spaces starting after "candidate:" (10 characters), skips empty tokens from
    // repeated spaces, and stops after 8 tokens. These are foundation, component, transport,
    // priority, address, port, "typ" and type.
    while (i < line.size() && t.size() < 8) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            t.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    // Only component 1 over UDP is used, because RTP and RTCP share the one socket.
    if (t.size() < 8 || t[1] != "1" || t[6] != "typ")
        return false;
    if (t[2] != "UDP" && t[2] != "udp")
        return false;
    char* end = nullptr;
    unsigned long p = std::strtoul(t[5].c_str(), &end, 10);
    // Rejects trailing junk such as "5000x", port 0, and anything above 65535.
    if (!end || *end || p == 0 || p > 65535)
        return false;
    *host = t[4];
    *port = uint16_t(p);
    return true;
}

class PlainRtpSession final : public Session {
public:
    // The ICE credentials and fingerprint are random values in the expected shapes. The
    // fingerprint is 32 random bytes written as colon-joined uppercase hex pairs, which gives 95
    // characters. Nothing checks any of them, since this transport runs no ICE or DTLS.
    PlainRtpSession(const Config& config, Listener* listener) : config_(config), inner_(std::make_shared<Inner>())
    {
        inner_->listener = listener;
        params_.ice_ufrag = random_text(8);
        params_.ice_pwd = random_text(24);
        params_.fingerprint_algorithm = "sha-256";
        std::random_device rd;
        static const char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < 32; ++i) {
            unsigned b = rd() & 0xFF;
            if (i)
                params_.fingerprint += ':';
            params_.fingerprint += kHex[b >> 4];
            params_.fingerprint += kHex[b & 15];
        }
    }

    // `close` runs first, so the loop sees `closed` on its next wakeup and returns. Joining from
    // the loop thread itself, for example when a listener callback destroys the session, would
    // fail, so that case detaches instead.
    ~PlainRtpSession() override
    {
        close();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();  // the loop holds what it needs
            else
                thread_.join();
        }
    }

    int start() override
    {
        // The port is 0 here only to validate the host. A host that is not a loopback literal
        // fails `start` with -1.
        std::string host = config_.local_addresses.empty() ? "127.0.0.1" : config_.local_addresses.front();
        Address local;
        if (!make_address(host, 0, &local))
            return -1;
        unique_fd fd(socket(local.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return -1;
        bool bound = false;
        // With no end of range, only `first` is tried. A range of 0 to 0 therefore binds port 0
        // once, and the kernel picks the port. For 5000 to 5002, the ports 5000, 5001 and 5002 are
        // tried in order. `port` is 32-bit so that the loop still ends when `last` is 65535.
        uint16_t first = config_.port_range_begin, last = config_.port_range_end ? config_.port_range_end : first;
        for (uint32_t port = first; port <= last && !bound; ++port) {
            make_address(host, uint16_t(port), &local);
            bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&local.storage), local.len) == 0;
        }
        if (!bound)
            return -1;
        // Port-unreachable answers tell that the peer's socket is gone: the
        // stand-in for ICE consent, which this transport does not run.
        int on = 1;
        if (local.storage.ss_family == AF_INET6)
            setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        else
            setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        // When the socket is bound to port 0, only `getsockname` reveals the port the kernel
        // chose, and the candidate must carry that port.
        local.len = sizeof local.storage;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local.storage), &local.len);
        unique_fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake)
            return -1;
        std::string text = address_text(local.storage);
        // Cuts at the last colon so that IPv6 text such as "::1:5000" keeps its whole address.
        std::string ip = text.substr(0, text.rfind(':'));
        std::string candidate = "candidate:1 1 UDP 2122260223 " + ip + " " +
                                std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port)) +
                                " typ host";
        {
            // The descriptors move into `Inner` under the lock. From then on, `Inner`'s destructor
            // closes them when the last owner, the session or the loop, lets go.
            std::lock_guard<std::mutex> lock(inner_->mutex);
            inner_->fd = fd.release();
            inner_->wake = wake.release();
            inner_->local_address = text;
            inner_->local_candidate = candidate;
        }
        // Queued before the loop starts. `post` writes the eventfd, so the loop's first `poll`
        // sees it, and the candidate is always followed by gathering-done.
        post([candidate](Listener* l) {
            l->on_local_candidate(candidate);
            l->on_gathering_done();
        });
        thread_ = std::thread(loop, inner_);
        return 0;
    }

    LocalParams local_params() const override { return params_; }

    // The remote parameters themselves are ignored; only the fact that they arrived counts.
    // `enter` is called after the lock is released because it takes the same non-recursive mutex.
    int set_remote(const RemoteParams&) override
    {
        bool connected;
        {
            std::lock_guard<std::mutex> lock(inner_->mutex);
            if (inner_->closed)
                return -1;
            inner_->have_params = true;
            connected = inner_->have_remote;
        }
        enter(connected);
        return 0;
    }

    int add_remote_candidate(const std::string& candidate) override
    {
        // An empty candidate is accepted and does nothing.
        if (candidate.empty())
            return 0;
        std::string host;
        uint16_t port = 0;
        Address a;
        if (!parse_candidate(candidate, &host, &port) || !make_address(host, port, &a))
            return -1;
        bool connected;
        {
            std::lock_guard<std::mutex> lock(inner_->mutex);
            // Only the first valid candidate becomes the remote address. Later ones return 0 and
            // are dropped. Unparsable or non-loopback candidates return -1 even if a remote
            // address is already set.
            if (inner_->closed || inner_->have_remote)
                return 0;
            inner_->have_remote = true;
            inner_->remote = a;
            // Stored without "a=" so that `selected_candidates` reports the same form whichever
            // form was given.
            inner_->remote_candidate = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
            connected = inner_->have_params;
        }
        if (connected)
            enter(true);
        return 0;
    }

    int send_rtp(const uint8_t* data, size_t len) override { return send(data, len); }
    int send_rtcp(const uint8_t* data, size_t len) override { return send(data, len); }

    State state() const override
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        return inner_->state;
    }

    // Reports addresses only while the state is Connected, so it returns false before connecting
    // and after Failed or Closed.
    bool selected_pair(std::string* local, std::string* remote) const override
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        if (inner_->state != State::Connected)
            return false;
        *local = inner_->local_address;
        *remote = address_text(inner_->remote.storage);
        return true;
    }

    bool selected_candidates(std::string* local, std::string* remote) const override
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        if (inner_->state != State::Connected)
            return false;
        *local = inner_->local_candidate;
        *remote = inner_->remote_candidate;
        return true;
    }

    // Runs its body only once. Clearing `events` means queued callbacks never run. The wake makes
    // the loop notice `closed` and return. The Closed callback then runs on the caller's thread,
    // outside the lock.
    void close() override
    {
        {
            std::lock_guard<std::mutex> lock(inner_->mutex);
            if (inner_->closed)
                return;
            inner_->closed = true;
            inner_->state = State::Closed;
            inner_->events.clear();
            wake_locked();
        }
        inner_->listener->on_state(State::Closed);
    }

private:
    // State shared by the session and the loop thread through `shared_ptr`. The loop keeps it
    // alive after the session is destroyed or detached. Every field except `listener` is read or
    // written under `mutex`.
    struct Inner {
        ~Inner()
        {
            if (fd >= 0)
                ::close(fd);
            if (wake >= 0)
                ::close(wake);
        }
        Listener* listener = nullptr;
        mutable std::mutex mutex;
        int fd = -1;
        int wake = -1;
        bool closed = false;
        State state = State::New;
        bool have_params = false;
        bool have_remote = false;
        Address remote;
        std::string local_address, local_candidate, remote_candidate;
        std::deque<std::function<void(Listener*)>> events;
    };

    // Must be called with the mutex held. Each write adds 1 to the eventfd counter, so several
    // wakeups before the loop reads collapse into one read.
    void wake_locked()
    {
        if (inner_->wake >= 0) {
            uint64_t one = 1;
            (void)!write(inner_->wake, &one, sizeof one);
        }
    }

    // Events posted after `close` are dropped.
    void post(std::function<void(Listener*)> event)
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        if (inner_->closed)
            return;
        inner_->events.push_back(std::move(event));
        wake_locked();
    }

    // Connecting once the remote side is known, Connected once its address
    // is too.
    void enter(bool connected)
    {
        // Calling it twice with the same target queues nothing. The New→Connected case queues
        // Connecting first, so the listener always sees Connecting before Connected. If the
        // candidate arrives before `set_remote`, `add_remote_candidate` skips `enter`.
        // `set_remote` then calls `enter(true)` from New and queues Connecting and then Connected.
        // In the other order, the two calls queue one state each.
        std::lock_guard<std::mutex> lock(inner_->mutex);
        if (inner_->closed)
            return;
        State target = connected ? State::Connected : State::Connecting;
        if (inner_->state == target)
            return;
        if (inner_->state == State::New && target == State::Connected) {
            inner_->events.push_back([](Listener* l) { l->on_state(State::Connecting); });
        }
        inner_->state = target;
        inner_->events.push_back([target](Listener* l) { l->on_state(target); });
        wake_locked();
    }

    // The remote address and fd are copied under the lock so that `sendto` runs unlocked. Returns
    // -1 when not Connected and -2 for a failed or partial send. MSG_DONTWAIT turns a full send
    // buffer into -2 instead of blocking.
    int send(const uint8_t* data, size_t len)
    {
        Address remote;
        int fd;
        {
            std::lock_guard<std::mutex> lock(inner_->mutex);
            if (inner_->state != State::Connected)
                return -1;
            remote = inner_->remote;
            fd = inner_->fd;
        }
        ssize_t n = sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&remote.storage), remote.len);
        return n == ssize_t(len) ? 0 : -2;
    }

    // Reads the socket's error queue; a port unreachable from the peer's
    // address means it vanished: Disconnected, then Failed, as ICE would
    // report a peer that stopped answering.
    static void read_errors(const std::shared_ptr<Inner>& inner, int fd)
    {
        bool gone = false;
        // Reads at most 64 queued errors per call, so one wakeup cannot keep the loop here.
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage to{};
            char control[512];
            char data[64];
            iovec iov{data, sizeof data};
            msghdr msg{};
            // For these errors, `msg_name` receives the destination of the datagram that failed,
            // not a sender. This is why it is compared with the remote address.
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
                break;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                    const auto* e = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
                    std::lock_guard<std::mutex> lock(inner->mutex);
                    if (e->ee_errno == ECONNREFUSED && inner->have_remote && same_address(to, inner->remote.storage))
                        gone = true;
                }
            }
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Reading SO_ERROR clears the socket's pending error, which would otherwise make every
        // later `poll` report POLLERR again.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (!gone)
            return;
        std::lock_guard<std::mutex> lock(inner->mutex);
        if (inner->closed || inner->state != State::Connected)
            return;
        // The state becomes Failed at once, so `send` refuses from here on, even though
        // Disconnected is delivered first.
        inner->state = State::Failed;
        inner->events.push_back([](Listener* l) { l->on_state(State::Disconnected); });
        inner->events.push_back([](Listener* l) { l->on_state(State::Failed); });
        if (inner->wake >= 0) {
            uint64_t one = 1;
            (void)!write(inner->wake, &one, sizeof one);
        }
    }

    // The thread body. It takes a copy of the `shared_ptr` so `Inner` outlives the session when
    // the thread is detached.
    static void loop(std::shared_ptr<Inner> inner)
    {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            int fd, wake;
            {
                std::lock_guard<std::mutex> lock(inner->mutex);
                if (inner->closed)
                    return;
                fd = inner->fd;
                wake = inner->wake;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // Waits with no timeout. Only the socket or the wake eventfd can end the wait, and an
            // error other than EINTR ends the thread.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                (void)!read(wake, &n, sizeof n);
                std::deque<std::function<void(Listener*)>> events;
                {
                    std::lock_guard<std::mutex> lock(inner->mutex);
                    if (inner->closed)
                        return;
                    // Events are swapped out and run without the lock, so a callback may call back
                    // into the session, for example `send` or `close`.
                    events.swap(inner->events);
                }
                for (auto& e : events) {
                    {
                        // Checked before each event, so a `close` made by an earlier callback in
                        // the same batch stops the rest.
                        std::lock_guard<std::mutex> lock(inner->mutex);
                        if (inner->closed)
                            return;
                    }
                    e(inner->listener);
                }
            }
            if (fds[0].revents & POLLERR)
                read_errors(inner, fd);
            if (fds[0].revents & POLLIN) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                // Reads one datagram per pass. The 64 KiB buffer holds a whole UDP payload, so
                // none is cut short.
                ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n <= 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(inner->mutex);
                    if (inner->closed)
                        return;
                    // Only the peer we talk to is heard.
                    if (!inner->have_remote || !same_address(from, inner->remote.storage))
                        continue;
                }
                // RTP and RTCP share the socket, so each packet is sorted by `rtp::isRtcp` and
                // then delivered on this thread.
                if (rtp::isRtcp(buf.data(), size_t(n)))
                    inner->listener->on_rtcp(buf.data(), size_t(n));
                else
                    inner->listener->on_rtp(buf.data(), size_t(n));
            }
        }
    }

    const Config config_;
    LocalParams params_;
    std::shared_ptr<Inner> inner_;
    // Runs `loop`. It is started only by a successful `start`, so the destructor checks
    // `joinable`.
    std::thread thread_;
};

}  // namespace

// Returns an unstarted session, or null when there is no listener. `start` must run before any
// candidate or state callback is delivered.
std::unique_ptr<Session> make_plain_rtp_session(const Config& config, Listener* listener)
{
    if (!listener)
        return nullptr;
    return std::make_unique<PlainRtpSession>(config, listener);
}

}  // namespace rtc::transport
