// DTLS 1.2 (OpenSSL) over a datagram path we do not own: records go out
// through a send function and come in through on_datagram(). The peer's
// certificate is accepted only when it matches the fingerprint of its SDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/transport.h"
#include "rtc/transport/srtp_context.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace rtc::transport {

// This process's certificate (ECDSA P-256, made on first use) and its
// SHA-256 fingerprint, "AB:CD:..." upper case. Empty when making it failed.
const std::string& dtls_local_fingerprint();

// Replay of a recorded session (the fuzz target): this certificate (PEM)
// instead of a new one. Only before the first use of the certificate.
void dtls_use_certificate_for_test(const std::string& key_pem, const std::string& cert_pem);

// True when the two fingerprints name the same digest (case and colons
// aside).
bool fingerprints_equal(const std::string& a, const std::string& b);

class DtlsTransport {
public:
    enum class Status { Idle, Handshaking, Open, Failed, Closed };
    using SendFn = std::function<void(const uint8_t* data, size_t len)>;

    // send is called without the transport's lock held, from whichever
    // thread made the record.
    explicit DtlsTransport(SendFn send);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Role and the fingerprint the peer's certificate must have. A client
    // sends its hello at once. Idle -> Handshaking, or Failed.
    Status start(DtlsRole role, const std::string& fingerprint_algorithm, const std::string& fingerprint);
    // One record datagram from the peer; application data is appended to
    // app (SCTP packets once open).
    Status on_datagram(const uint8_t* data, size_t len, std::vector<std::vector<uint8_t>>* app);
    // Retransmission: call when timeout_ms() has passed.
    Status on_timeout();
    // Milliseconds until the retransmission timer is due; -1 when none runs.
    long timeout_ms();
    // Application data out, one record. 0, or -1 when not open.
    int write(const uint8_t* data, size_t len);
    // Sends close_notify once; Closed.
    void close();

    Status status() const;
    // Why it failed, for the log (no key material).
    std::string failure() const;
    // After the handshake: the profile the peer chose and the keys of each
    // side (key || salt). false when no SRTP profile was negotiated.
    bool srtp_keys(SrtpProfile* profile, std::vector<uint8_t>* local, std::vector<uint8_t>* remote) const;
    std::string cipher() const;
    // Datagrams dropped before OpenSSL because their records are invalid.
    unsigned long dropped() const;

    // Inside OpenSSL's callbacks only.
    struct Access;

private:
    void flush();
    Status drive_locked(std::vector<std::vector<uint8_t>>* app);
    void fail_locked(const std::string& why);
    void handshake_done_locked();

    SendFn send_;
    mutable std::mutex mu_;
    SSL* ssl_ = nullptr;
    BIO* bio_ = nullptr;
    Status status_ = Status::Idle;
    DtlsRole role_ = DtlsRole::Client;
    std::string fp_algorithm_;
    std::string fp_expected_;
    bool fp_mismatch_ = false;
    std::string failure_;
    unsigned long dropped_ = 0;
    std::vector<uint8_t> in_;  // the datagram BIO reads next
    bool in_full_ = false;
    std::vector<std::vector<uint8_t>> out_;  // records waiting for flush()
    bool have_srtp_ = false;
    SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
    std::vector<uint8_t> local_key_, remote_key_;
};

}  // namespace rtc::transport
