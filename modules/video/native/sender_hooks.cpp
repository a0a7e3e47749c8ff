/*
 * Holds the real defaults behind the sender's seams and the calls tests use to replace them. The
 * library-call and signal tables are filled during this file's static initialization by a
 * constructor object, and each reset restores them. The clock and the encoder observer are atomic
 * function pointers read on every call, falling back to the steady clock and to no observer. The
 * transport and bind address sit under their own mutex.
 */
#include "video/native/sender_hooks.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "core/percent_encode.h"
#include "core/settings.h"
#include "video/sources/mpp_h264_source.h"

namespace {

// Null means real_now_us; atomic so a test can swap it while media threads read it.
std::atomic<int64_t (*)()> s_clock{nullptr};
std::atomic<void (*)(uint32_t)> s_encoder_observer{nullptr};
std::mutex s_transport_mu;
rtcMediaTransport s_transport = RTC_MEDIA_TRANSPORT_ICE;
std::string s_bind_address;

int64_t real_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

rtc_lib_ops_t g_rtc_lib_ops;
rtc_signal_ops_t g_rtc_signal_ops;

void rtc_sender_reset_lib_ops()
{
    // Positional aggregate: the order must match the fields of rtc_lib_ops_t, so
    // rtcGetPacingQueueStats lands in get_pacing_stats and rtcSetTrackCaptureTime in
    // set_capture_time.
    g_rtc_lib_ops = {rtcIsOpen,          rtcSetTrackRtpTimestamp, rtcSendMessage,      rtcSetPacingBitrate,
                     rtcGetPacingQueueStats, rtcClearPacingQueue, rtcClose,            rtcDeleteTrack,
                     rtcClosePeerConnection, rtcDeletePeerConnection, rtcSetTrackCaptureTime};
}

namespace {
void no_text(webrtcpush_app*, const char*) {}
void no_burst(int) {}
}  // namespace

void rtc_sender_reset_signal_ops() { g_rtc_signal_ops = {no_text, no_burst}; }

namespace {
// Defined after both tables in this file, so they hold the real calls and the no-op signal
// functions once this file is initialized.
struct ops_init_t {
    ops_init_t()
    {
        rtc_sender_reset_lib_ops();
        rtc_sender_reset_signal_ops();
    }
} s_ops_init;
}  // namespace

int64_t rtc_sender_now_us()
{
    auto fn = s_clock.load();
    // Loaded once, so a concurrent reset to null cannot lead to calling null.
    return fn ? fn() : real_now_us();
}

void rtc_sender_set_clock_for_test(int64_t (*now_us)()) { s_clock.store(now_us); }

void rtc_sender_set_encoder_bitrate(mpp_h264_source* src, uint32_t bps)
{
    // The observer hears the rate even with a null source, so a test record without an encoder
    // still sees every change.
    if (auto fn = s_encoder_observer.load())
        fn(bps);
    if (src)
        mpp_h264_source_set_bitrate(src, bps);
}

void rtc_sender_set_encoder_observer_for_test(void (*fn)(uint32_t)) { s_encoder_observer.store(fn); }

void rtc_sender_set_transport_for_test(rtcMediaTransport transport, const char* bind_address)
{
    std::lock_guard<std::mutex> lk(s_transport_mu);
    s_transport = transport;
    // A null address is stored as empty.
    s_bind_address = bind_address ? bind_address : "";
}

rtcMediaTransport rtc_sender_transport(std::string* bind_address)
{
    std::lock_guard<std::mutex> lk(s_transport_mu);
    *bind_address = s_bind_address;
    return s_transport;
}

std::vector<std::string> rtc_sender_ice_servers()
{
    const settings_t& s = settings();
    // User and password are percent-encoded so a ':' or '@' in them cannot split the URL's
    // credential part; both TURN entries share it and differ only in the transport query.
    const std::string cred = percent_encode(s.ice_turn_user) + ":" + percent_encode(s.ice_turn_password) +
                             "@" + s.ice_turn_host + ":18084";
    return {"stun:" + s.ice_stun_host + ":18084", "stun:" + s.ice_public_stun_host + ":19302",
            "turn:" + cred + "?transport=udp", "turn:" + cred + "?transport=tcp"};
}
