// The boundary between the peer connection (SDP, tracks, media handler
// chain) and the network transports under it (ICE, DTLS, SRTP, SCTP).
//
// A peer connection owns one Session. The session is bundled: one ICE
// component carries every m-line, RTP and RTCP are multiplexed and the
// DTLS, SRTP and SCTP layers sit on that one component.
//
// Threading: a session runs its own threads. Listener callbacks arrive on
// them with no lock of the session held, so a listener may call back into
// the session (send, close) from inside a callback. close() never waits
// for a callback that is running on another thread to return.
//
// Lifetime: after close() (or the Closed state) no new callback starts.
// Destroying a session closes it without a callback and waits for a
// callback still running on another thread to return (not for one running
// on the calling thread), so the listener may go right after; never
// destroy a session while holding a lock its callbacks take. The layers
// finish closing on the session's own thread afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtc::transport {

enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

enum class DtlsRole { Client, Server };

struct Config {
    // "stun:host[:port]", "turn:user:password@host[:port][?transport=udp|tcp]",
    // "turns:..." is refused. Credentials inside these never reach the log.
    std::vector<std::string> ice_servers;
    // When not empty, only these local addresses gather host candidates
    // (tests keep ICE on loopback or inside a namespace with it).
    std::vector<std::string> local_addresses;
    bool ice_tcp = false;
    uint16_t port_range_begin = 0;
    uint16_t port_range_end = 0;
};

// What goes into our SDP.
struct LocalParams {
    std::string ice_ufrag;
    std::string ice_pwd;
    std::string fingerprint_algorithm;  // "sha-256"
    std::string fingerprint;            // "AB:CD:..." upper-case hex
};

// What the remote SDP said.
struct RemoteParams {
    std::string ice_ufrag;
    std::string ice_pwd;
    std::string fingerprint_algorithm;  // lower case, e.g. "sha-256"
    std::string fingerprint;            // as in the SDP
    DtlsRole role = DtlsRole::Client;   // our DTLS role, from the answer's a=setup
    bool sctp = false;                  // the offer carries an application m-line
    uint16_t sctp_remote_port = 5000;
    uint16_t sctp_local_port = 5000;
    size_t sctp_max_message_size = 262144;
};

class Listener {
public:
    virtual ~Listener() = default;
    // One trickled local candidate, "candidate:..." without "a=".
    virtual void on_local_candidate(const std::string& candidate) = 0;
    virtual void on_gathering_done() = 0;
    // Connection state of the whole stack: Connected once DTLS-SRTP is up
    // (and SCTP too when the remote asked for it).
    virtual void on_state(State state) = 0;
    // Incoming SRTCP, already unprotected: one compound RTCP packet.
    virtual void on_rtcp(const uint8_t* data, size_t len) = 0;
    // Incoming SRTP, already unprotected. A send-only peer may ignore it.
    virtual void on_rtp(const uint8_t* data, size_t len) = 0;
};

class Session {
public:
    virtual ~Session() = default;

    // Starts gathering; candidates arrive through the listener.
    virtual int start() = 0;
    virtual LocalParams local_params() const = 0;
    // Applies the remote side: ICE credentials, fingerprint and DTLS role.
    // Connectivity checks and, once a pair is selected, DTLS begin.
    virtual int set_remote(const RemoteParams& remote) = 0;
    // "candidate:..." or "a=candidate:..."; an empty string ends the remote
    // candidates. Returns 0, or -1 for a line that does not parse.
    virtual int add_remote_candidate(const std::string& candidate) = 0;

    // Plain RTP / RTCP in; protected and sent on the selected pair.
    // Returns 0, -1 when not open, -2 on a send or protect failure.
    virtual int send_rtp(const uint8_t* data, size_t len) = 0;
    virtual int send_rtcp(const uint8_t* data, size_t len) = 0;

    virtual State state() const = 0;
    // "ip:port" of each end of the selected pair; false before one exists.
    virtual bool selected_pair(std::string* local, std::string* remote) const = 0;
    // The selected pair as two candidate lines; false before one exists.
    virtual bool selected_candidates(std::string* local, std::string* remote) const = 0;

    // Ends every layer; on_state(Closed) follows on the caller's thread
    // unless the session was already closed. Never waits for a callback
    // running on another thread.
    virtual void close() = 0;
};

// The real stack: libnice + OpenSSL DTLS + libsrtp2 + usrsctp.
std::unique_ptr<Session> make_ice_session(const Config& config, Listener* listener);

// Unencrypted RTP over UDP on loopback, for tests of the media chain only.
// The remote address comes from the first remote candidate.
std::unique_ptr<Session> make_plain_rtp_session(const Config& config, Listener* listener);

}  // namespace rtc::transport
