#include "video/push_verdict.h"

#include <atomic>

#include "logger/logger.h"

namespace {

// Read from the supervisor, MQTT and setup-agent threads without a lock.
std::atomic<int> s_webrtc_push_ok{0};
std::atomic<int> s_webrtc_push_disabled{0};
std::atomic<void (*)(void)> s_fallback{nullptr};

}  // namespace

bool push_verdict_usable() { return s_webrtc_push_ok.load() == 1 && s_webrtc_push_disabled.load() == 0; }

void push_verdict_set(bool ok) { s_webrtc_push_ok.store(ok ? 1 : 0); }

void push_verdict_revoke()
{
    // a fatal report and a failed start can meet; only the first one acts
    if (s_webrtc_push_disabled.exchange(1) != 0)
        return;
    s_webrtc_push_ok.store(0);
    my_zlog_warn("runtime_deps: disable WebRTC push, fallback to Chromium");
    if (void (*fallback)(void) = s_fallback.load())
        fallback();
}

void push_verdict_set_fallback(void (*fallback)(void)) { s_fallback.store(fallback); }

void push_verdict_reset_for_test()
{
    s_webrtc_push_ok.store(0);
    s_webrtc_push_disabled.store(0);
}
