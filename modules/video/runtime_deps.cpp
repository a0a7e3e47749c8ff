#include "video/runtime_deps.h"

#include <atomic>

namespace {
// Read from the supervisor, MQTT and setup-agent threads without a lock.
std::atomic<int> s_webrtc_push_ok{0};
std::atomic<int> s_webrtc_push_disabled{0};
}  // namespace

bool runtime_deps_use_webrtc_push()
{
    return s_webrtc_push_ok.load() == 1 && s_webrtc_push_disabled.load() == 0;
}

void runtime_deps_disable_webrtc_push() { s_webrtc_push_disabled.store(1); }

void runtime_deps_set_push_ok(bool ok) { s_webrtc_push_ok.store(ok ? 1 : 0); }

void runtime_deps_reset_for_test()
{
    s_webrtc_push_ok.store(0);
    s_webrtc_push_disabled.store(0);
}
