#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/delay.h"

TEST(Delays, WaitTheirFullLength)
{
    struct Case {
        const char* what;
        void (*call)();
        int64_t min_ms;
        int64_t max_ms;
    } cases[] = {
        {"delay_ms(0)", [] { delay_ms(0); }, 0, 50},
        {"delay_ms(1000)", [] { delay_ms(1000); }, 1000, 3000},
        {"delay_ms(1500)", [] { delay_ms(1500); }, 1500, 3500},
        {"delay_s(1)", [] { delay_s(1); }, 1000, 3000},
        {"delay_us(250000)", [] { delay_us(250000); }, 250, 2000},
    };
    for (const Case& c : cases) {
        int64_t t0 = get_monotonic_millis();
        c.call();
        int64_t took = get_monotonic_millis() - t0;
        EXPECT_GE(took, c.min_ms) << c.what;
        EXPECT_LE(took, c.max_ms) << c.what;
    }
}

TEST(Clock, WallClockIsSixtyFourBitMilliseconds)
{
    int64_t now = get_current_time_millis();
    auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // beyond what a 32-bit long can hold, and agreeing with the system clock
    EXPECT_GT(now, int64_t{1} << 40);
    EXPECT_LE(std::llabs(now - sys), 1000);
}

// A periodic loop keeps its ticks on the period's grid: a late wake-up is
// not carried into the next tick, and ticks already missed are not made up
// in a burst.
TEST(Ticks, KeepTheirPeriodAgainstTheClock)
{
    struct Case {
        const char* what;
        int64_t due, now, next;
    } cases[] = {
        {"on time", 1000, 1000, 1100},
        {"woken 30 ms late", 1000, 1030, 1100},
        {"woken 99 ms late", 1000, 1099, 1100},
        {"a tick missed", 1000, 1150, 1150},
        {"woken early", 1000, 990, 1100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_tick_ms(c.due, 100, c.now), c.next) << c.what;

    const int64_t due = get_monotonic_millis() + 200;
    delay_until_ms(due);
    EXPECT_GE(get_monotonic_millis(), due);
    const int64_t t0 = get_monotonic_millis();
    delay_until_ms(t0 - 1000);  // already past: at once
    EXPECT_LT(get_monotonic_millis() - t0, 900);
}
