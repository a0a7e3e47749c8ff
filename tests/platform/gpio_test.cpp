/*
 * Tests the gpio layer's simulated backend, which keeps wiringPi-style calls as per-pin state plus
 * a time-stamped call history. Tests can query that history, wait on it, or have it written out as
 * a JSON-lines trace. The GpioSim fixture selects Sim and resets it before each test, then clears
 * the trace path afterwards. Tests that pick the Board or None backend switch back to Sim before
 * returning, so the next test starts on the simulator.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <sstream>

#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "support/support.h"

using namespace testsupport;

class GpioSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpio::select_backend(gpio::Backend::Sim);
        gpio_sim::reset();
    }
    void TearDown() override { gpio::set_trace_file(""); }
};

TEST_F(GpioSim, KeepsPinStateAndHistory)
{
    EXPECT_EQ(wiringPiSetup(), 0);
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 192);
    pwmSetRange(21, 2000);
    pwmWrite(21, 150);
    pwmWrite(21, 75);
    pinMode(6, OUTPUT);
    digitalWrite(6, HIGH);
    EXPECT_EQ(softPwmCreate(9, 0, 100), 0);
    // softPwmCreate set the range to 100, so 140 reads back as soft_value 100.
    softPwmWrite(9, 140);  // clamped to the range like the board library
    softPwmWrite(10, 5);   // no channel: nothing happens

    gpio_sim::PinState p21 = gpio_sim::pin(21);
    EXPECT_EQ(p21.mode, PWM_OUTPUT);
    EXPECT_EQ(p21.pwm_value, 75);
    EXPECT_EQ(p21.pwm_range, 2000u);
    EXPECT_EQ(p21.pwm_clock, 192);
    EXPECT_EQ(gpio_sim::pin(6).level, HIGH);
    EXPECT_EQ(gpio_sim::pin(9).soft_value, 100);
    EXPECT_FALSE(gpio_sim::pin(10).soft_pwm);

    // Filters to calls with this op and pin, in call order. first_time gives the time of the first
    // match with that value, or -1 when there is none.
    auto writes = gpio_sim::history("pwmWrite", 21);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, 150);
    EXPECT_EQ(writes[1].value, 75);
    EXPECT_LE(writes[0].t_ms, writes[1].t_ms);
    EXPECT_EQ(gpio_sim::first_time("pwmWrite", 21, 75), writes[1].t_ms);
    EXPECT_EQ(gpio_sim::first_time("pwmWrite", 21, 1), -1);
    EXPECT_TRUE(gpio_sim::history("softPwmWrite", 10).empty());
    // The unfiltered history starts with the first call made since reset.
    EXPECT_EQ(gpio_sim::history().front().op, "wiringPiSetup");
}

// A vehicle driven for hours in simulation: the history in memory keeps
// the latest calls, not every call since the start.
TEST_F(GpioSim, HistoryKeepsTheLatestCallsOnly)
{
    pinMode(21, PWM_OUTPUT);
    // Three times the cap overflows the history. Any kept count from half the cap to the full cap
    // is accepted, but what stays must be the newest writes, consecutive and in order, with values
    // wrapping from 999 to 0.
    for (size_t i = 0; i < 3 * gpio_sim::kHistoryMax; i++)
        pwmWrite(21, static_cast<int>(i % 1000));
    std::vector<gpio_sim::Call> calls = gpio_sim::history();
    EXPECT_LE(calls.size(), gpio_sim::kHistoryMax);
    EXPECT_GE(calls.size(), gpio_sim::kHistoryMax / 2);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().value, static_cast<int>((3 * gpio_sim::kHistoryMax - 1) % 1000));
    // Every kept call must be a write with the next value, so the earlier pinMode call is also
    // required to have been dropped.
    for (size_t i = 1; i < calls.size(); i++)
        ASSERT_EQ(calls[i].value, (calls[i - 1].value + 1) % 1000) << "a call left out or out of order at " << i;
    // Pin state follows the latest write even when the history has been trimmed.
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, calls.back().value);
}

TEST_F(GpioSim, InputsFollowTestsAndPulls)
{
    pinMode(3, INPUT);
    pullUpDnControl(3, PUD_UP);
    // The pull-up makes an input that was never set read HIGH, set_input overrides the pull, and
    // pin 40, never configured, reads LOW.
    EXPECT_EQ(digitalRead(3), HIGH);
    gpio_sim::set_input(3, LOW);
    EXPECT_EQ(digitalRead(3), LOW);
    EXPECT_EQ(digitalRead(40), LOW);
}

TEST_F(GpioSim, WaitForSeesAWriteFromAnotherThread)
{
    std::thread t([] {
        // The delay makes the write land while wait_for is already waiting, so it must see calls
        // that arrive during the wait and not only those already recorded.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pwmWrite(2, 99);
    });
    EXPECT_TRUE(gpio_sim::wait_for("pwmWrite", 2, 99, 5000));
    t.join();
    // A value that is never written returns false once the 10 ms wait ends.
    EXPECT_FALSE(gpio_sim::wait_for("pwmWrite", 2, 100, 10));
}

TEST_F(GpioSim, TraceIsOneJsonLinePerCall)
{
    TempDir dir;
    std::string trace = dir.path() + "/trace.jsonl";
    gpio::set_trace_file(trace);
    pwmWrite(21, 75);
    digitalWrite(6, 1);
    // Clearing the path stops tracing, so the file holds exactly the two calls above.
    gpio::set_trace_file("");

    std::istringstream lines(read_file(trace));
    std::string line;
    std::vector<std::string> ops;
    while (std::getline(lines, line)) {
        cJSON* j = cJSON_Parse(line.c_str());
        ASSERT_NE(j, nullptr) << line;
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(j, "t_ms")));
        ops.push_back(cJSON_GetObjectItem(j, "op")->valuestring);
        if (ops.size() == 1) {
            EXPECT_EQ(cJSON_GetObjectItem(j, "pin")->valueint, 21);
            EXPECT_EQ(cJSON_GetObjectItem(j, "value")->valueint, 75);
        }
        cJSON_Delete(j);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"pwmWrite", "digitalWrite"}));
    // rfind with position 0 matches only a prefix, so the file's first line must start with the
    // t_ms key.
    EXPECT_EQ(read_file(trace).rfind("{\"t_ms\":", 0), 0u);
}

TEST(GpioBoard, WithoutTheLibrarySetupFails)
{
    // When the board backend is built, setup could succeed, so this check runs only without it.
    if (gpio::board_backend_built())
        GTEST_SKIP() << "the board library is present";
    gpio::select_backend(gpio::Backend::Board);
    EXPECT_EQ(wiringPiSetup(), -1);
    pwmWrite(21, 10);  // harmless without the library
    gpio::select_backend(gpio::Backend::Sim);
}

TEST(GpioNone, NoPinsAtAll)
{
    // Resetting first means the final empty-history check sees nothing left over from earlier
    // tests.
    gpio_sim::reset();
    gpio::select_backend(gpio::Backend::None);
    EXPECT_EQ(gpio::backend(), gpio::Backend::None);
    EXPECT_EQ(wiringPiSetup(), -1);
    digitalWrite(6, HIGH);
    EXPECT_EQ(digitalRead(6), LOW);
    EXPECT_EQ(softPwmCreate(9, 0, 100), -1);
    gpio::select_backend(gpio::Backend::Sim);
    EXPECT_TRUE(gpio_sim::history().empty());  // nothing reached the sim
}
