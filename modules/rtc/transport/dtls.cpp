/*
 * Runs DTLS 1.2 for one ICE component over an in-memory BIO, with one self-signed identity per
 * process and trust in the peer through the SDP fingerprint. Each call takes mu_, feeds OpenSSL
 * through drive_locked and leaves outgoing records in out_. flush then hands them to send_ after
 * mu_ is released. The caller calls start once, then on_datagram for each DTLS datagram and
 * on_timeout when timeout_ms has elapsed. Once the session is Open, write sends application data
 * and srtp_keys gives the keys exported for SRTP. Failed and Closed are final for every entry
 * point.
 */
#include "rtc/transport/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "logger/logger.h"

namespace rtc::transport {

namespace {

// Largest datagram we hand to ICE; the handshake is fragmented to fit.
constexpr long kMtu = 1200;

// Built once per process by identity(). ctx stays null when the key or certificate could not be
// made or used, and start then fails.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    std::string fingerprint;
};

std::string hex_colon(const unsigned char* d, unsigned n)
{
    // Two upper-case hex digits per byte, joined by colons: bytes 0xAB 0x0C give "AB:0C".
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        if (i)
            s.push_back(':');
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

const EVP_MD* digest_by_name(const std::string& name)
{
    std::string n;
    for (char c : name)
        n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The name is lower-cased first, so "SHA-256" matches; an unknown name gives null, which start
    // rejects.
    if (n == "sha-1")
        return EVP_sha1();
    if (n == "sha-224")
        return EVP_sha224();
    if (n == "sha-256")
        return EVP_sha256();
    if (n == "sha-384")
        return EVP_sha384();
    if (n == "sha-512")
        return EVP_sha512();
    return nullptr;
}

std::string x509_fingerprint(const std::string& algorithm, X509* cert)
{
    const EVP_MD* md = digest_by_name(algorithm);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // An empty result never compares equal in fingerprints_equal, so an unknown algorithm or a
    // digest failure ends as a mismatch.
    if (!md || !cert || X509_digest(cert, md, d, &n) != 1)
        return "";
    return hex_colon(d, n);
}

int verify_peer(int preverify_ok, X509_STORE_CTX* store);

SSL_CTX* make_context(EVP_PKEY* key, X509* cert)
{
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx)
        return nullptr;
    // Any failed step frees the context and returns null; the minimum and maximum version are both
    // pinned to DTLS 1.2.
    bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1 &&
              SSL_CTX_set_cipher_list(ctx,
                                      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                      "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") == 1 &&
              SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1 &&
              // Returns 0 on success, unlike the rest of OpenSSL.
              SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // With MTU queries off, the record size comes from SSL_set_mtu in start; read-ahead lets
    // OpenSSL take a whole datagram from bio_read at once.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(ctx, 1);
    // Peers use self-signed certificates: trust comes from the fingerprint
    // of the SDP, checked in verify_peer. Ask the client for one too.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
    return ctx;
}

// A certificate given before first use (PEM key and certificate), else none.
std::string s_given_key_pem, s_given_cert_pem;

// The given certificate, or false.
bool given_identity(EVP_PKEY** key, X509** cert)
{
    // Returns true whenever both PEM strings are set, even if parsing fails, so identity checks
    // key and cert itself. The strings only take effect if set before the first identity() call,
    // because that call runs once.
    if (s_given_key_pem.empty() || s_given_cert_pem.empty())
        return false;
    BIO* kb = BIO_new_mem_buf(s_given_key_pem.data(), static_cast<int>(s_given_key_pem.size()));
    BIO* cb = BIO_new_mem_buf(s_given_cert_pem.data(), static_cast<int>(s_given_cert_pem.size()));
    *key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    *cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    BIO_free(cb);
    return true;
}

const Identity& identity()
{
    static Identity id;
    static std::once_flag once;
    // call_once makes the first caller build the identity and makes every concurrent caller wait
    // for it.
    std::call_once(once, [] {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        // The key and certificate as the identity, or the failure logged
        // and both freed.
        auto adopt = [](EVP_PKEY* k, X509* c, bool usable, const char* failure) {
            SSL_CTX* ctx = usable ? make_context(k, c) : nullptr;
            if (!ctx) {
                my_zlog_error("%s", failure);
                EVP_PKEY_free(k);
                X509_free(c);
                return;
            }
            id.key = k;
            id.cert = c;
            id.ctx = ctx;
            id.fingerprint = x509_fingerprint("sha-256", c);
        };
        if (given_identity(&key, &cert)) {
            adopt(key, cert, key && cert, "dtls: cannot use the given certificate");
            return;
        }
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        bool ok = key && cert;
        if (ok) {
            unsigned char serial[8];
            RAND_bytes(serial, sizeof serial);
            // Clearing the top bit keeps the serial a positive ASN.1 integer.
            serial[0] &= 0x7f;
            BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
            ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
            BN_free(bn);
        }
        if (ok) {
            // A version value of 2 means an X.509 v3 certificate.
            X509_set_version(cert, 2);
            // A day back for peers with a clock behind ours; it is pinned by
            // its fingerprint per call, so the far end matters little.
            X509_gmtime_adj(X509_getm_notBefore(cert), -86400L);
            X509_time_adj_ex(X509_getm_notAfter(cert), 3650, 0, nullptr);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vehicle"), -1,
                                       -1, 0);
            // The issuer equals the subject and the key signs its own certificate, so it is
            // self-signed.
            X509_set_issuer_name(cert, name);
            ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
        }
        adopt(key, cert, ok, "dtls: cannot make the certificate");
    });
    return id;
}

// Retransmission: 400 ms first, doubling, at most 4 s apart. OpenSSL's own
// 1 s start doubling to 60 s would leave a lost flight of a call being set
// up unanswered for many seconds; four seconds still backs off on a path
// that drops everything.
unsigned int retransmit_timer(SSL*, unsigned int previous_us)
{
    // Trace: 400 ms, 800 ms, 1.6 s, 3.2 s, then 4 s for every later retransmission, since 3.2 s is
    // already at least 2 s.
    if (previous_us == 0)
        return 400000;
    return previous_us >= 2000000 ? 4000000 : previous_us * 2;
}

int ex_index()
{
    // One ex-data slot, allocated once per process, links an SSL to its DtlsTransport for verify.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string openssl_errors()
{
    std::string s;
    // Drains this thread's OpenSSL error queue, joining the messages with "; ".
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty())
            s += "; ";
        s += buf;
    }
    return s;
}

// The least a protected record can carry with the suite that protects it:
// explicit nonce and tag for AES-GCM, the tag for ChaCha20-Poly1305, IV plus
// MAC and one byte of padding rounded up to the block for CBC.
size_t min_protected_record(const SSL* ssl)
{
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    if (!c)
        c = SSL_get_pending_cipher(ssl);
    if (!c)
        return 16;  // no suite we allow protects with less
    switch (SSL_CIPHER_get_cipher_nid(c)) {
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
        return 8 + 16;
    case NID_chacha20_poly1305:
        return 16;
    default:
        break;
    }
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(c);
    // For CBC with a SHA-1 MAC of 20 bytes: 16 + (20 + 1 + 15) / 16 * 16 = 16 + 32 = 48 bytes.
    size_t mac = SSL_CIPHER_get_digest_nid(c) == NID_sha1 ? 20 : (md ? static_cast<size_t>(EVP_MD_get_size(md)) : 20);
    return 16 + (mac + 1 + 15) / 16 * 16;
}

// RFC 6347 4.1.2.7: invalid records are dropped, never fatal. OpenSSL 3
// fails the whole session on some of them (a protected record shorter than
// its cipher's overhead ends in SSL_ERROR_SYSCALL), so a datagram whose
// records do not frame exactly, or that holds such a record, never reaches it.
bool records_acceptable(const uint8_t* p, size_t len, size_t min_protected)
{
    // Record header: type, two version bytes, two epoch bytes, six sequence bytes and two length
    // bytes, 13 bytes in all.
    constexpr size_t kHeader = 13;
    if (len == 0)
        return false;
    while (len > 0) {
        if (len < kHeader)
            return false;
        const unsigned type = p[0];
        const unsigned epoch = (unsigned{p[3]} << 8) | p[4];
        const size_t n = (size_t{p[11]} << 8) | p[12];
        // The type must be 20 to 24 and the first version byte 0xfe; a length running past the
        // datagram's end fails, so only exact framing is accepted.
        if (type < 20 || type > 24 || p[1] != 0xfe || n > len - kHeader)
            return false;
        // Epoch 0 records are unprotected handshake records and have no minimum length.
        if (epoch != 0 && n < min_protected)
            return false;
        // Example: a 60-byte datagram holding one 47-byte record passes (13 + 47). With a length
        // of 46, 1 byte remains and fails the header check.
        p += kHeader + n;
        len -= kHeader + n;
    }
    return true;
}

}  // namespace

// The BIO between OpenSSL and the transport: one datagram in, each record
// out as its own datagram.
struct DtlsTransport::Access {
    static int bio_write(BIO* b, const char* data, int len)
    {
        // Each write from OpenSSL becomes one queued datagram in out_. Nothing is sent while mu_
        // is held; flush sends the datagrams later.
        auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
        if (len <= 0)
            return 0;
        t->out_.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
        return len;
    }

    static int bio_read(BIO* b, char* data, int len)
    {
        auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        // With no datagram pending, the retry flag makes OpenSSL report WANT_READ instead of an
        // error.
        if (!t->in_full_) {
            BIO_set_retry_read(b);
            return -1;
        }
        int n = static_cast<int>(t->in_.size());
        if (n > len)
            n = len;  // a datagram bigger than the buffer is cut, as a socket would
        std::memcpy(data, t->in_.data(), static_cast<size_t>(n));
        // One read consumes the whole datagram, so the next read in the same drive reports
        // WANT_READ.
        t->in_full_ = false;
        t->in_.clear();
        return n;
    }

    static long bio_ctrl(BIO*, int cmd, long, void*)
    {
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return kMtu;
        default:
            // Other controls report 0, meaning unsupported.
            return 0;
        }
    }

    static int bio_create(BIO* b)
    {
        // The BIO has no state of its own; start sets the transport pointer with BIO_set_data.
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method()
    {
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
            BIO_meth_set_write(bm, bio_write);
            BIO_meth_set_read(bm, bio_read);
            BIO_meth_set_ctrl(bm, bio_ctrl);
            BIO_meth_set_create(bm, bio_create);
            return bm;
        }();
        return m;
    }

    static int verify(X509_STORE_CTX* store)
    {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* t = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, ex_index())) : nullptr;
        // Without a linked transport the certificate is refused.
        if (!t)
            return 0;
        if (X509_STORE_CTX_get_error_depth(store) != 0)
            return 1;  // only the end-entity certificate is pinned
        std::string got = x509_fingerprint(t->fp_algorithm_, X509_STORE_CTX_get_current_cert(store));
        if (got.empty() || !fingerprints_equal(got, t->fp_expected_)) {
            // Recorded so that drive_locked reports a fingerprint mismatch rather than a generic
            // handshake failure.
            t->fp_mismatch_ = true;
            return 0;
        }
        return 1;
    }
};

namespace {
// preverify_ok is ignored: self-signed certificates fail the usual chain checks, so the
// fingerprint alone decides.
int verify_peer(int, X509_STORE_CTX* store)
{
    return DtlsTransport::Access::verify(store);
}
}  // namespace

const std::string& dtls_local_fingerprint()
{
    return identity().fingerprint;
}

void dtls_use_certificate_for_test(const std::string& key_pem, const std::string& cert_pem)
{
    s_given_key_pem = key_pem;
    s_given_cert_pem = cert_pem;
}

bool fingerprints_equal(const std::string& a, const std::string& b)
{
    // Colons, whitespace and case are ignored, so "ab:cd" equals "ABCD"; two empty fingerprints
    // are never equal.
    auto norm = [](const std::string& s) {
        std::string n;
        for (char c : s) {
            if (c == ':' || std::isspace(static_cast<unsigned char>(c)))
                continue;
            n.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        return n;
    };
    std::string na = norm(a), nb = norm(b);
    return !na.empty() && na == nb;
}

DtlsTransport::DtlsTransport(SendFn send) : send_(std::move(send)) {}

DtlsTransport::~DtlsTransport()
{
    if (ssl_)
        SSL_free(ssl_);  // frees the BIO too
    // The key copies are zeroed before the vectors release their memory.
    std::fill(local_key_.begin(), local_key_.end(), 0);
    std::fill(remote_key_.begin(), remote_key_.end(), 0);
}

DtlsTransport::Status DtlsTransport::start(DtlsRole role, const std::string& fingerprint_algorithm,
                                           const std::string& fingerprint)
{
    Status s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // start works only once, from Idle; later calls just return the current status.
        if (status_ != Status::Idle)
            return status_;
        role_ = role;
        fp_algorithm_ = fingerprint_algorithm;
        fp_expected_ = fingerprint;
        const Identity& id = identity();
        if (!id.ctx) {
            fail_locked("no certificate");
            return status_;
        }
        // A known digest name and a non-empty fingerprint are both required before any SSL object
        // is created.
        if (!digest_by_name(fingerprint_algorithm) || fingerprint.empty()) {
            fail_locked("unusable remote fingerprint");
            return status_;
        }
        ssl_ = SSL_new(id.ctx);
        bio_ = ssl_ ? BIO_new(Access::method()) : nullptr;
        if (!ssl_ || !bio_) {
            fail_locked("cannot create the session");
            return status_;
        }
        // Links the BIO and the SSL back to this object, for bio_read, bio_write and verify.
        BIO_set_data(bio_, this);
        SSL_set_bio(ssl_, bio_, bio_);
        SSL_set_ex_data(ssl_, ex_index(), this);
        SSL_set_mtu(ssl_, kMtu);
        DTLS_set_timer_cb(ssl_, retransmit_timer);
        if (role == DtlsRole::Client)
            SSL_set_connect_state(ssl_);
        else
            SSL_set_accept_state(ssl_);
        status_ = Status::Handshaking;
        // The client drives right away so that its first flight lands in out_; the server waits
        // for the peer's first datagram.
        if (role == DtlsRole::Client)
            drive_locked(nullptr);
        s = status_;
    }
    // Sends after mu_ is released, so send_ may call back into this transport without deadlock.
    flush();
    return s;
}

DtlsTransport::Status DtlsTransport::on_datagram(const uint8_t* data, size_t len,
                                                 std::vector<std::vector<uint8_t>>* app)
{
    Status s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (status_ != Status::Handshaking && status_ != Status::Open)
            return status_;
        // A rejected datagram only counts in dropped_; the status stays as it was.
        if (!records_acceptable(data, len, min_protected_record(ssl_))) {
            dropped_++;
            return status_;
        }
        in_.assign(data, data + len);
        in_full_ = true;
        s = drive_locked(app);
        // in_ is cleared even if OpenSSL did not read it, so a stale datagram never feeds a later
        // call.
        in_full_ = false;
        in_.clear();
    }
    flush();
    return s;
}

DtlsTransport::Status DtlsTransport::on_timeout()
{
    Status s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (status_ != Status::Handshaking)
            return status_;
        // Retransmits the last flight into out_ when the timer has expired; a result below zero is
        // fatal.
        if (DTLSv1_handle_timeout(ssl_) < 0)
            fail_locked("handshake timed out");
        s = status_;
    }
    flush();
    return s;
}

long DtlsTransport::timeout_ms()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ != Status::Handshaking)
        return -1;
    struct timeval tv {};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1)
        return -1;
    // Rounded up: 1 s and 1500 us give 1002 ms, so a caller never wakes before the timer.
    return tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
}

// Runs the handshake or reads records until OpenSSL wants more input.
DtlsTransport::Status DtlsTransport::drive_locked(std::vector<std::vector<uint8_t>>* app)
{
    // A handshake that completes here falls through to the read loop, so application data in the
    // same datagram reaches app.
    if (status_ == Status::Handshaking) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            handshake_done_locked();
        } else {
            int e = SSL_get_error(ssl_, r);
            // WANT_READ or WANT_WRITE only means more datagrams are needed, and the status stays
            // Handshaking.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                if (fp_mismatch_)
                    fail_locked("remote certificate does not match the fingerprint");
                else
                    fail_locked("handshake failed: " + openssl_errors());
            }
            return status_;
        }
    }
    while (status_ == Status::Open) {
        uint8_t buf[16384];
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            // When app is null, the data is read and dropped.
            if (app)
                app->emplace_back(buf, buf + n);
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN) {
            status_ = Status::Closed;  // close_notify from the peer
        } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            fail_locked("read failed: " + openssl_errors());
        }
        break;
    }
    return status_;
}

void DtlsTransport::handshake_done_locked()
{
    // verify_peer ran already; check again in case the peer sent no
    // certificate through a path that skipped it.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer || !fingerprints_equal(x509_fingerprint(fp_algorithm_, peer), fp_expected_)) {
        fail_locked("remote certificate does not match the fingerprint");
        return;
    }
    status_ = Status::Open;
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    // Without a negotiated SRTP profile the session is Open but has no keys, and srtp_keys then
    // returns false.
    if (!p)
        return;
    SrtpProfile profile;
    if (p->id == SRTP_AES128_CM_SHA1_80)
        profile = SrtpProfile::Aes128CmSha1_80;
    else if (p->id == SRTP_AEAD_AES_128_GCM)
        profile = SrtpProfile::AeadAes128Gcm;
    else
        return;
    const size_t k = srtp_key_length(profile), s = srtp_salt_length(profile);
    // The material is 2 × (k + s) bytes. With k = 16 and s = 14 that is 60 bytes: client key 0-15,
    // server key 16-31, client salt 32-45, server salt 46-59.
    std::vector<uint8_t> m(2 * (k + s));
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_, m.data(), m.size(), label, sizeof label - 1, nullptr, 0, 0) != 1) {
        fail_locked("keying material export failed");
        return;
    }
    // RFC 5764 4.2: client key, server key, client salt, server salt.
    std::vector<uint8_t> client(m.begin(), m.begin() + k), server(m.begin() + k, m.begin() + 2 * k);
    client.insert(client.end(), m.begin() + 2 * k, m.begin() + 2 * k + s);
    server.insert(server.end(), m.begin() + 2 * k + s, m.end());
    // The combined buffer is zeroed once it has been split.
    std::fill(m.begin(), m.end(), 0);
    // local is the key this side protects with: the client half when acting as client, the server
    // half when acting as server.
    if (role_ == DtlsRole::Client) {
        local_key_ = std::move(client);
        remote_key_ = std::move(server);
    } else {
        local_key_ = std::move(server);
        remote_key_ = std::move(client);
    }
    profile_ = profile;
    have_srtp_ = true;
}

void DtlsTransport::fail_locked(const std::string& why)
{
    // Failed is final: every entry point returns it unchanged, and close keeps it.
    status_ = Status::Failed;
    failure_ = why;
}

int DtlsTransport::write(const uint8_t* data, size_t len)
{
    int r = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (status_ == Status::Open) {
            ERR_clear_error();
            // A partial write counts as a failure; the records go out through flush below.
            r = SSL_write(ssl_, data, static_cast<int>(len)) == static_cast<int>(len) ? 0 : -1;
        }
    }
    flush();
    return r;
}

void DtlsTransport::close()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // close_notify is sent only on an open session, and it leaves through flush.
        if (status_ == Status::Open)
            SSL_shutdown(ssl_);
        if (status_ != Status::Failed)
            status_ = Status::Closed;
    }
    flush();
}

DtlsTransport::Status DtlsTransport::status() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
}

std::string DtlsTransport::failure() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
}

bool DtlsTransport::srtp_keys(SrtpProfile* profile, std::vector<uint8_t>* local, std::vector<uint8_t>* remote) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!have_srtp_)
        return false;
    *profile = profile_;
    *local = local_key_;
    *remote = remote_key_;
    return true;
}

std::string DtlsTransport::cipher() const
{
    std::lock_guard<std::mutex> lock(mu_);
    const char* c = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
    return c ? c : "";
}

unsigned long DtlsTransport::dropped() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

void DtlsTransport::flush()
{
    std::vector<std::vector<uint8_t>> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Swaps under mu_ and sends outside it; two concurrent flushes each send only the
        // datagrams they took, in order.
        out.swap(out_);
    }
    for (const auto& d : out)
        send_(d.data(), d.size());
}

}  // namespace rtc::transport
