#include "core/timeutil.h"

#include <algorithm>
#include <cmath>

#include "core/settings.h"

namespace {

// A scaled retry pause never turns into a busy loop (a scale of 0 once
// logged tens of thousands of retries a second).
constexpr long long kShortestScaledMs = 10;

}  // namespace

void delay_startup_ms(int ms)
{
    if (ms <= 0)
        return;
    long long scaled = std::llround(ms * settings().startup_wait_scale);
    scaled = std::max(scaled, std::min<long long>(ms, kShortestScaledMs));
    delay_ms(static_cast<int>(std::min<long long>(scaled, 0x7fffffff)));
}
