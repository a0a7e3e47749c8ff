// The scaled start-up wait: shortened by the setting, never to nothing.
#include <gtest/gtest.h>

#include <limits>

#include "core/settings.h"
#include "core/timeutil.h"

namespace {

class StartupWait : public ::testing::Test {
protected:
    void TearDown() override { settings_mutable().startup_wait_scale = 1.0; }
};

// Only lower bounds: a sleep is never shorter than asked.
TEST_F(StartupWait, ScaledWaitKeepsAFloor)
{
    struct {
        double scale;
        int ms;
        int64_t at_least_ms;
    } cases[] = {
        {0.0, 1000, 10},   // a scale of 0 must not make the retry loops spin
        {0.001, 1000, 10},
        {0.0, 4, 4},       // a shorter wait is not lengthened past itself
        {0.5, 100, 50},
        // a factor the settings refuse, set here directly: the product
        // past what a whole number holds once rounded to a 10 ms wait
        {1e20, 100, 100},
        {1e308, 100, 100},
        {std::numeric_limits<double>::infinity(), 100, 100},
    };
    for (const auto& c : cases) {
        settings_mutable().startup_wait_scale = c.scale;
        int64_t start = get_monotonic_millis();
        delay_startup_ms(c.ms);
        EXPECT_GE(get_monotonic_millis() - start, c.at_least_ms) << c.scale << " x " << c.ms;
    }
}

}  // namespace
