// The SCTP association of a data channel (RFC 8261) on usrsctp, with the
// data channel establishment protocol (RFC 8832): every channel the peer
// opens is acknowledged; its messages are dropped, this system sends none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct socket;

namespace rtc::transport {

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
public:
    enum class Event { Up, Ended, Failed };
    // An SCTP packet for the DTLS layer; from usrsctp's threads or the
    // thread calling input().
    using OutputFn = std::function<void(const uint8_t* data, size_t len)>;
    // Association events; from usrsctp's threads or the thread calling input().
    using EventFn = std::function<void(Event)>;
    // Runs a task later on the owner's thread (never inline): replies are
    // not sent from inside usrsctp's receive path.
    using DeferFn = std::function<void(std::function<void()>)>;

    // start(), input(), close() and the deferred tasks run on one owner
    // thread; close() must be called there before the last reference goes.
    static std::shared_ptr<SctpAssociation> create(OutputFn output, EventFn events, DeferFn defer);
    ~SctpAssociation();

    // Binds and connects (both ends connect, RFC 8841). 0, or -1.
    int start(uint16_t local_port, uint16_t remote_port);
    // One packet out of DTLS.
    void input(const uint8_t* data, size_t len);
    // Aborts the association; no event follows.
    void close();

    struct Access;

private:
    SctpAssociation(OutputFn output, EventFn events, DeferFn defer);
    void send_ack(uint16_t stream);
    void reset_outgoing(std::vector<uint16_t> streams);

    OutputFn output_;
    EventFn events_;
    DeferFn defer_;
    uintptr_t id_ = 0;
    struct socket* sock_ = nullptr;  // owner thread only
    mutable std::mutex mu_;          // the flags below; never held calling usrsctp
    bool closed_ = false;
    bool up_ = false;
};

// Shutdown: stops usrsctp's threads once every association is gone (the
// next association starts them again). False when some association was
// still there after timeout_ms.
bool sctp_library_finish(int timeout_ms);

}  // namespace rtc::transport
