/*
 * Runs one usrsctp association per SctpAssociation over AF_CONN, so packets come in through
 * input() and leave through conn_output to the owner's output function rather than a network
 * socket. Each association gets a numeric id that serves as both its usrsctp address and the
 * socket's ulp_info. The static callbacks map that id back to a live object through a
 * mutex-guarded registry of weak pointers, so a callback for a destroyed association finds
 * nothing. Notifications become Up, Ended or Failed events, and DCEP opens and peer stream resets
 * are answered through the defer function rather than inside usrsctp's receive path.
 */
#include "rtc/transport/sctp.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "logger/logger.h"

namespace rtc::transport {

namespace {

// Payload protocol identifier of DCEP messages; received messages with any other PPID are ignored,
// and acks are sent with it in network byte order.
constexpr uint32_t kPpidControl = 50;  // DCEP
// First byte of a DCEP message is its type; only these two values are used here.
constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;
// DTLS adds at most about 80 bytes to a record; the datagram stays within
// the 1200 bytes DTLS itself keeps to.
constexpr uint32_t kPathMtu = 1200 - 80;

// Guards s_registry and s_next_id; it is taken only briefly and never while calling usrsctp.
std::mutex s_registry_mu;
// Weak pointers let callbacks reach an association without keeping it alive; an entry is erased in
// the destructor.
std::map<uintptr_t, std::weak_ptr<SctpAssociation>> s_registry;
// Ids start at 1 and only count up, so a registered id is not 0, which would be a null usrsctp
// address.
uintptr_t s_next_id = 1;

// Yields null both for an id that was never registered and for one whose object has already
// expired.
std::shared_ptr<SctpAssociation> lookup(uintptr_t id)
{
    std::lock_guard<std::mutex> lock(s_registry_mu);
    auto it = s_registry.find(id);
    return it == s_registry.end() ? nullptr : it->second.lock();
}

// Declared ahead because library_init hands it to usrsctp_init before Access is defined.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t);

// usrsctp runs a timer thread from usrsctp_init until usrsctp_finish.
std::mutex s_library_mu;
// Guarded by s_library_mu; true from the first library_init until a successful
// sctp_library_finish.
bool s_library_up = false;

// Starts usrsctp at most once per library lifetime; after sctp_library_finish, the next call
// starts it again. Port 0 means no UDP encapsulation, so packets leave only through conn_output.
void library_init()
{
    std::lock_guard<std::mutex> lock(s_library_mu);
    if (s_library_up)
        return;
    s_library_up = true;
    {
        usrsctp_init(0, conn_output, nullptr);
        // Loss and rtt belong to the ICE path; SCTP must not wait the RFC's
        // 3 s before a lost INIT goes again.
        usrsctp_sysctl_set_sctp_rto_initial_default(1000);
        // INIT retransmissions back off to at most 10 s apart.
        usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_asconf_enable(0);
        usrsctp_sysctl_set_sctp_auth_enable(0);
        // Stream reconfiguration stays on: reset_outgoing() and the handling of the peer's channel
        // closes rely on it.
        usrsctp_sysctl_set_sctp_reconfig_enable(1);
    }
}

}  // namespace

// Holding s_library_mu throughout makes a concurrent create() wait in library_init instead of
// starting the library mid-teardown. A timeout_ms of 0 or less still makes one attempt.
bool sctp_library_finish(int timeout_ms)
{
    std::lock_guard<std::mutex> lock(s_library_mu);
    if (!s_library_up)
        return true;
    // An aborted association's state goes on usrsctp's timer; until then
    // usrsctp_finish refuses. Nothing of ours wakes us for it, so poll.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (usrsctp_finish() != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            my_zlog_error("sctp: associations still open; the SCTP stack keeps running");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared only after a successful finish, so the next library_init calls usrsctp_init again.
    s_library_up = false;
    return true;
}

// Static callbacks that usrsctp invokes; because the nested struct is declared inside the class,
// they can reach its private members.
struct SctpAssociation::Access {
    // The usrsctp address is the association id. Returns EINVAL for an unknown or expired id, and
    // 0 once the packet has been handed to output_.
    static int output(uintptr_t id, const void* buffer, size_t length)
    {
        auto a = lookup(id);
        if (!a)
            return EINVAL;
        a->output_(static_cast<const uint8_t*>(buffer), length);
        return 0;
    }

    static void notification(const std::shared_ptr<SctpAssociation>& a, const uint8_t* data, size_t len)
    {
        // The generic header must fit, and the notification's own length must not exceed the bytes
        // received, before any type-specific field is read.
        if (len < sizeof(sctp_notification::sctp_tlv))
            return;
        const auto* n = reinterpret_cast<const union sctp_notification*>(data);
        if (n->sn_header.sn_length > len)
            return;
        if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && len >= sizeof(struct sctp_assoc_change)) {
            const uint16_t state = n->sn_assoc_change.sac_state;
            Event ev;
            {
                // The state is decided under mu_, but events_ runs after the lock is released, so
                // a handler can call close() without deadlocking on mu_.
                std::lock_guard<std::mutex> lock(a->mu_);
                // After close(), nothing is reported.
                if (a->closed_)
                    return;
                if (state == SCTP_COMM_UP || state == SCTP_RESTART) {
                    // A repeated COMM_UP or a RESTART while already up reports nothing, so Up
                    // comes once per connection.
                    if (a->up_)
                        return;
                    a->up_ = true;
                    ev = Event::Up;
                } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP) {
                    // Loss or shutdown after Up means Ended; before Up it means setup failed.
                    // Clearing up_ lets a later COMM_UP report Up again.
                    ev = a->up_ ? Event::Ended : Event::Failed;
                    a->up_ = false;
                } else if (state == SCTP_CANT_STR_ASSOC) {
                    ev = Event::Failed;
                } else {
                    return;
                }
            }
            a->events_(ev);
        } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT &&
                   len >= sizeof(struct sctp_stream_reset_event)) {
            const auto& r = n->sn_strreset_event;
            // Only resets of the peer's outgoing streams (our incoming ones) are acted on; a
            // stated length beyond the received bytes is rejected.
            if (!(r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) || r.strreset_length > len)
                return;
            // The stream list follows the fixed struct; for example, a strreset_length of the
            // struct size plus 6 gives 3 stream ids.
            size_t count = (r.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
            std::vector<uint16_t> streams(r.strreset_stream_list, r.strreset_stream_list + count);
            // The peer closed channels: close our half of each too.
            std::weak_ptr<SctpAssociation> w = a;
            // The reset is a setsockopt, which is not issued inside usrsctp's receive path; the
            // weak pointer makes the task do nothing if the association is gone by then.
            a->defer_([w, streams] {
                if (auto s = w.lock())
                    s->reset_outgoing(streams);
            });
        }
    }

    static void message(const std::shared_ptr<SctpAssociation>& a, const uint8_t* data, size_t len, uint16_t stream,
                        uint32_t ppid)
    {
        // Only DCEP messages are inspected, and among them only opens; acks and other types are
        // ignored.
        if (ppid != kPpidControl || len < 1)
            return;  // channel data: nothing here reads it
        if (data[0] == kDcepOpen) {
            // Type, channel type, priority (2), reliability (4), label and
            // protocol lengths (2 + 2), then both strings.
            if (len < 12)
                return;
            // Label and protocol lengths are big-endian 16-bit fields at bytes 8 to 11; for
            // example, 0x00 0x05 0x00 0x00 means a 5-byte label and no protocol, so the message
            // needs at least 17 bytes.
            const size_t label = (size_t(data[8]) << 8) | data[9];
            const size_t protocol = (size_t(data[10]) << 8) | data[11];
            if (12 + label + protocol > len)
                return;
            my_zlog_info("sctp: data channel opened on stream %u", stream);
            std::weak_ptr<SctpAssociation> w = a;
            // Acked later on the owner thread, for the stream the open arrived on.
            a->defer_([w, stream] {
                if (auto s = w.lock())
                    s->send_ack(stream);
            });
        }
    }

    // A null buffer is ignored; any other buffer is freed in every case, even when the association
    // is gone. Only complete messages (MSG_EOR) are parsed, and rcv_ppid arrives in network byte
    // order.
    static int receive(struct socket*, union sctp_sockstore, void* data, size_t datalen, struct sctp_rcvinfo rcv,
                       int flags, void* ulp_info)
    {
        if (!data)
            return 1;
        // ulp_info is the id that start() passed to usrsctp_socket.
        auto a = lookup(reinterpret_cast<uintptr_t>(ulp_info));
        if (a) {
            if (flags & MSG_NOTIFICATION)
                notification(a, static_cast<const uint8_t*>(data), datalen);
            else if (flags & MSG_EOR)
                message(a, static_cast<const uint8_t*>(data), datalen, rcv.rcv_sid, ntohl(rcv.rcv_ppid));
        }
        std::free(data);  // ours to free, as usrsctp's callback contract says
        return 1;
    }
};

namespace {
// Adapts usrsctp's output signature; the tos and set_df arguments are unused.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t)
{
    return SctpAssociation::Access::output(reinterpret_cast<uintptr_t>(addr), buffer, length);
}
}  // namespace

// The private constructor leaves id_ at 0; the object only gets its id and registry entry here, so
// a usable association comes only from create().
std::shared_ptr<SctpAssociation> SctpAssociation::create(OutputFn output, EventFn events, DeferFn defer)
{
    library_init();
    std::shared_ptr<SctpAssociation> a(new SctpAssociation(std::move(output), std::move(events), std::move(defer)));
    std::lock_guard<std::mutex> lock(s_registry_mu);
    a->id_ = s_next_id++;
    s_registry[a->id_] = a;
    return a;
}

SctpAssociation::SctpAssociation(OutputFn output, EventFn events, DeferFn defer)
    : output_(std::move(output)), events_(std::move(events)), defer_(std::move(defer))
{
}

SctpAssociation::~SctpAssociation()
{
    // The socket and usrsctp address are released before the id leaves the registry; a callback
    // racing with destruction finds an expired weak pointer either way.
    close();
    std::lock_guard<std::mutex> lock(s_registry_mu);
    s_registry.erase(id_);
}

// Returns -1 after close() or on a second start. Otherwise it registers the id as a usrsctp
// address and opens a non-blocking one-to-one socket whose receive callback carries the id.
int SctpAssociation::start(uint16_t local_port, uint16_t remote_port)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_)
            return -1;
    }
    // sock_ is read without mu_; it belongs to the owner thread.
    if (sock_)
        return -1;
    void* addr = reinterpret_cast<void*>(id_);
    usrsctp_register_address(addr);
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, Access::receive, nullptr, 0, addr);
    if (!s) {
        usrsctp_deregister_address(addr);
        return -1;
    }
    // Each option runs only if every earlier step succeeded; the first failure turns the rest into
    // no-ops and leads to the cleanup below.
    bool ok = usrsctp_set_non_blocking(s, 1) == 0;
    struct linger lg {1, 0};  // close() aborts at once
    ok = ok && usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
    struct sctp_assoc_value av {};
    av.assoc_id = SCTP_ALL_ASSOC;
    av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    // Allows stream reset requests, which reset_outgoing() depends on.
    ok = ok && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av) == 0;
    int on = 1;
    ok = ok && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) == 0;
    // Makes receive() get an sctp_rcvinfo with the stream id and PPID.
    ok = ok && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) == 0;
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
        struct sctp_event ev {};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = type;
        ok = ok && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) == 0;
    }
    struct sctp_initmsg init {};
    // Up to 1024 streams in each direction.
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    ok = ok && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) == 0;
    struct sctp_paddrparams pp {};
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    // Path MTU discovery is off, and a fixed MTU of 1120 bytes (1200 minus 80) applies to the
    // association.
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = kPathMtu;
    ok = ok && usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) == 0;

    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(local_port);
    local.sconn_addr = addr;
    ok = ok && usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0;
    // Remote differs from local only in its port; both ends share the same conn address.
    struct sockaddr_conn remote = local;
    remote.sconn_port = htons(remote_port);
    if (ok) {
        int r = usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
        // A non-blocking connect normally reports EINPROGRESS; the handshake then completes
        // through input() and output, and COMM_UP arrives as Event::Up.
        ok = r == 0 || errno == EINPROGRESS;
    }
    if (!ok) {
        my_zlog_warn("sctp: cannot set up the association (errno %d)", errno);
        usrsctp_close(s);
        usrsctp_deregister_address(addr);
        return -1;
    }
    sock_ = s;
    return 0;
}

void SctpAssociation::input(const uint8_t* data, size_t len)
{
    // Packets are dropped before start() and after close().
    if (!sock_)
        return;
    // usrsctp may call back into output() and receive() from here: no lock
    // of ours is held.
    usrsctp_conninput(reinterpret_cast<void*>(id_), data, len, 0);
}

// Only the first call does anything. closed_ is set before the socket is closed, so notifications
// raised during teardown report no event. The SO_LINGER setting from start() makes usrsctp_close
// abort.
void SctpAssociation::close()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_)
            return;
        closed_ = true;
    }
    struct socket* s = sock_;
    sock_ = nullptr;
    if (s) {
        usrsctp_shutdown(s, SHUT_RDWR);
        usrsctp_close(s);
        usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    }
}

// Sends the one-byte DCEP ack; it runs from a deferred task and does nothing once closed.
void SctpAssociation::send_ack(uint16_t stream)
{
    if (!sock_)
        return;
    struct sctp_sndinfo si {};
    si.snd_sid = stream;
    si.snd_ppid = htonl(kPpidControl);
    uint8_t ack = kDcepAck;
    if (usrsctp_sendv(sock_, &ack, 1, nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0) < 0)
        my_zlog_warn("sctp: cannot acknowledge the channel on stream %u (errno %d)", stream, errno);
}

// The request is variable-length: a header plus one uint16_t per stream. For example, 3 streams
// take the header size plus 6 bytes in buf.
void SctpAssociation::reset_outgoing(std::vector<uint16_t> streams)
{
    if (!sock_ || streams.empty())
        return;
    std::vector<uint8_t> buf(sizeof(struct sctp_reset_streams) + streams.size() * sizeof(uint16_t));
    auto* r = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
    r->srs_assoc_id = SCTP_ALL_ASSOC;
    r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    r->srs_number_streams = static_cast<uint16_t>(streams.size());
    std::memcpy(r->srs_stream_list, streams.data(), streams.size() * sizeof(uint16_t));
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, r, static_cast<socklen_t>(buf.size()));
}

}  // namespace rtc::transport
