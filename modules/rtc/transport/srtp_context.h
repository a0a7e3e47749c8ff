// SRTP and SRTCP for one session (libsrtp2): one outbound and one inbound
// context behind one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct srtp_ctx_t_;

namespace rtc::transport {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// libsrtp's one-time start (Debian builds it on NSS, whose start-up loads
// and self-tests libraries: a third of a second here, seconds on a slow or
// busy machine). Done when a session is made, never on a session's thread
// in mid-handshake, where it would hold up consent checks.
bool srtp_library_init();

// Key and salt lengths of a profile.
size_t srtp_key_length(SrtpProfile p);
size_t srtp_salt_length(SrtpProfile p);

// The largest packet protect accepts; the output needs this plus
// kSrtpMaxOverhead bytes.
constexpr size_t kSrtpMaxPacket = 2048;
constexpr size_t kSrtpMaxOverhead = 148;
// Inbound SSRCs one context keeps state for: libsrtp makes a stream for
// every new SSRC that authenticates, and we receive no media, only RTCP.
constexpr size_t kSrtpMaxInboundStreams = 16;

class SrtpContext {
public:
    SrtpContext() = default;
    ~SrtpContext();
    SrtpContext(const SrtpContext&) = delete;
    SrtpContext& operator=(const SrtpContext&) = delete;

    // Keys are key || salt of each direction. 0, or -1 when libsrtp refused.
    int init(SrtpProfile profile, const std::vector<uint8_t>& local_key, const std::vector<uint8_t>& remote_key);
    bool ready() const;
    void reset();

    // Copy in, protected out: out must hold len + kSrtpMaxOverhead bytes.
    // 0, or -1 (not ready, too long or refused).
    int protect_rtp(const uint8_t* in, size_t len, uint8_t* out, size_t* out_len);
    int protect_rtcp(const uint8_t* in, size_t len, uint8_t* out, size_t* out_len);
    // In place; len becomes the plain length. 0, or -1 (not ready,
    // authentication or replay failure, or a new SSRC beyond
    // kSrtpMaxInboundStreams).
    int unprotect_rtp(uint8_t* data, size_t* len);
    int unprotect_rtcp(uint8_t* data, size_t* len);

private:
    bool inbound_known_or_room(uint32_t ssrc) const;
    void note_inbound(uint32_t ssrc);

    mutable std::mutex mu_;
    std::vector<uint32_t> in_ssrcs_;
    srtp_ctx_t_* out_ = nullptr;
    srtp_ctx_t_* in_ = nullptr;
};

}  // namespace rtc::transport
