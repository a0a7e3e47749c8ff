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
    // bounded before it is rounded: llround of a product past long long
    // (a scale of 1e20) is undefined, and gave 10 ms waits
    const double want = std::min(ms * settings().startup_wait_scale, static_cast<double>(ms));
    long long scaled = want > 0.0 ? std::llround(want) : 0;
    scaled = std::max(scaled, std::min<long long>(ms, kShortestScaledMs));
    delay_ms(static_cast<int>(scaled));
}
