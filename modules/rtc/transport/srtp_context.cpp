/*
 * Wraps libsrtp2 for one session. init() builds an outbound and an inbound context from
 * key-plus-salt material, and the protect and unprotect calls use them under mu_. A keeper context
 * made on the first library_ready() call lives for the whole process. Inbound packets are accepted
 * from at most kSrtpMaxInboundStreams distinct SSRCs; in_ssrcs_ records those that authenticated,
 * and reset() clears it along with the contexts.
 */
#include "rtc/transport/srtp_context.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>

// SRTCP adds its 4-byte index word on top of libsrtp's maximum trailer, and all of it must fit in
// kSrtpMaxOverhead.
static_assert(rtc::transport::kSrtpMaxOverhead >= SRTP_MAX_TRAILER_LEN + 4, "SRTCP trailer room");

namespace rtc::transport {

namespace {

// Debian's libsrtp runs on NSS, which it starts for every cipher it makes
// and shuts down with the last one: some 30 ms per context here, loading
// and unloading libraries each time. One context kept for the life of the
// process keeps NSS up, and a new context then costs a fraction of a
// millisecond.
srtp_t s_keeper = nullptr;

bool library_ready()
{
    // The function-local static makes srtp_init and the keeper run once; a failure is remembered,
    // and every later call returns false without retrying.
    static const bool ok = [] {
        if (srtp_init() != srtp_err_status_ok)
            return false;
        srtp_policy_t p{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        p.ssrc.type = ssrc_any_outbound;
        // 30 bytes is the 16-byte key plus the 14-byte salt of this profile.
        unsigned char key[30] = {};  // never protects anything
        p.key = key;
        p.window_size = 128;
        return srtp_create(&s_keeper, &p) == srtp_err_status_ok;
    }();
    return ok;
}

void set_policy(SrtpProfile profile, srtp_policy_t* p)
{
    // Any profile other than AeadAes128Gcm gets AES-CM with HMAC-SHA1-80.
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtcp);
    }
}

// Big-endian read of the SSRC: at byte 8 of an RTP header and at byte 4 of an RTCP header.
uint32_t load_ssrc(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool srtp_library_init()
{
    return library_ready();
}

size_t srtp_key_length(SrtpProfile)
{
    // Both profiles use a 16-byte key, so init expects 30 bytes for AES-CM and 28 for GCM once the
    // salt is added.
    return 16;
}

size_t srtp_salt_length(SrtpProfile p)
{
    return p == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

SrtpContext::~SrtpContext()
{
    reset();
}

// Can be called repeatedly; afterwards ready() is false and every SSRC slot is free.
void SrtpContext::reset()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (out_)
        srtp_dealloc(out_);
    if (in_)
        srtp_dealloc(in_);
    out_ = in_ = nullptr;
    in_ssrcs_.clear();
}

bool SrtpContext::inbound_known_or_room(uint32_t ssrc) const
{
    // Caller holds mu_. A known SSRC always passes; an unknown one passes only while fewer than
    // kSrtpMaxInboundStreams are recorded.
    return in_ssrcs_.size() < kSrtpMaxInboundStreams ||
           std::find(in_ssrcs_.begin(), in_ssrcs_.end(), ssrc) != in_ssrcs_.end();
}

void SrtpContext::note_inbound(uint32_t ssrc)
{
    if (std::find(in_ssrcs_.begin(), in_ssrcs_.end(), ssrc) == in_ssrcs_.end())
        in_ssrcs_.push_back(ssrc);
}

bool SrtpContext::ready() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_ && in_;
}

int SrtpContext::init(SrtpProfile profile, const std::vector<uint8_t>& local_key, const std::vector<uint8_t>& remote_key)
{
    const size_t need = srtp_key_length(profile) + srtp_salt_length(profile);
    if (!library_ready() || local_key.size() != need || remote_key.size() != need)
        return -1;
    // Any earlier contexts are dropped before the new ones are built, so a failure below leaves
    // the object not ready.
    reset();

    std::vector<uint8_t> lk = local_key, rk = remote_key;
    srtp_policy_t out{};
    set_policy(profile, &out);
    out.ssrc.type = ssrc_any_outbound;
    out.key = lk.data();
    // Size of the replay window in packets.
    out.window_size = 1024;
    // A NACK answer resends the very packet again, same sequence number.
    out.allow_repeat_tx = 1;

    srtp_policy_t in{};
    set_policy(profile, &in);
    in.ssrc.type = ssrc_any_inbound;
    in.key = rk.data();
    in.window_size = 1024;

    srtp_t o = nullptr, i = nullptr;
    if (srtp_create(&o, &out) != srtp_err_status_ok)
        return -1;
    if (srtp_create(&i, &in) != srtp_err_status_ok) {
        srtp_dealloc(o);
        return -1;
    }
    std::memset(lk.data(), 0, lk.size());
    std::memset(rk.data(), 0, rk.size());
    // Both contexts are published together, only after both were created.
    std::lock_guard<std::mutex> lock(mu_);
    out_ = o;
    in_ = i;
    return 0;
}

int SrtpContext::protect_rtp(const uint8_t* data, size_t len, uint8_t* out, size_t* out_len)
{
    // 12 is the fixed RTP header size. n starts at the plain length, and libsrtp grows it by the
    // authentication tag.
    if (len < 12 || len > kSrtpMaxPacket)
        return -1;
    std::memcpy(out, data, len);
    int n = static_cast<int>(len);
    std::lock_guard<std::mutex> lock(mu_);
    if (!out_ || srtp_protect(out_, out, &n) != srtp_err_status_ok)
        return -1;
    *out_len = static_cast<size_t>(n);
    return 0;
}

int SrtpContext::protect_rtcp(const uint8_t* data, size_t len, uint8_t* out, size_t* out_len)
{
    if (len < 8 || len > kSrtpMaxPacket)
        return -1;
    std::memcpy(out, data, len);
    int n = static_cast<int>(len);
    std::lock_guard<std::mutex> lock(mu_);
    if (!out_ || srtp_protect_rtcp(out_, out, &n) != srtp_err_status_ok)
        return -1;
    *out_len = static_cast<size_t>(n);
    return 0;
}

int SrtpContext::unprotect_rtp(uint8_t* data, size_t* len)
{
    if (*len < 12 || *len > kSrtpMaxPacket + kSrtpMaxOverhead)
        return -1;
    int n = static_cast<int>(*len);
    // The SSRC is read before unprotect, because libsrtp rewrites the buffer in place.
    const uint32_t ssrc = load_ssrc(data + 8);
    std::lock_guard<std::mutex> lock(mu_);
    // The slot limit is checked before authentication and the SSRC is recorded after it, so a
    // packet that fails authentication never takes a slot.
    if (!in_ || !inbound_known_or_room(ssrc) || srtp_unprotect(in_, data, &n) != srtp_err_status_ok)
        return -1;
    note_inbound(ssrc);
    *len = static_cast<size_t>(n);
    return 0;
}

int SrtpContext::unprotect_rtcp(uint8_t* data, size_t* len)
{
    if (*len < 8 || *len > kSrtpMaxPacket + kSrtpMaxOverhead)
        return -1;
    int n = static_cast<int>(*len);
    // The SSRC follows the 4-byte first word of the RTCP header.
    const uint32_t ssrc = load_ssrc(data + 4);
    std::lock_guard<std::mutex> lock(mu_);
    if (!in_ || !inbound_known_or_room(ssrc) || srtp_unprotect_rtcp(in_, data, &n) != srtp_err_status_ok)
        return -1;
    note_inbound(ssrc);
    *len = static_cast<size_t>(n);
    return 0;
}

}  // namespace rtc::transport
