// The speed bands of the hardware-PWM cars and boats: what the phone's
// value (0..255, or a sum with a grade and a turn value) gives as a pulse
// count around the neutral 75.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr int kPwmNeutral = 75;

// Neutral below `from`, `first` up to from + 10, `second` up to from + 20,
// then one count per 10 of the value toward `limit` (up or down, whichever
// side of `second` the limit is on).
struct pwm_band_t {
    int from;
    int first;
    int second;
    int limit;
};

constexpr int pwm_band(const pwm_band_t& b, int64_t val)
{
    if (val < b.from)
        return kPwmNeutral;
    if (val <= b.from + 10)
        return b.first;
    if (val <= b.from + 20)
        return b.second;
    const int64_t step = (val - (b.from + 20)) / 10;
    if (b.limit > b.second)
        return static_cast<int>(std::min<int64_t>(b.second + step, b.limit));
    return static_cast<int>(std::max<int64_t>(b.second - step, b.limit));
}
