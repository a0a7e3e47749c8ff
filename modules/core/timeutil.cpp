#include "core/timeutil.h"

#include <cmath>

#include "core/settings.h"

void delay_startup_ms(int ms)
{
    long long scaled = std::llround(ms * settings().startup_wait_scale);
    delay_ms(scaled < 0 ? 0 : static_cast<int>(scaled));
}
