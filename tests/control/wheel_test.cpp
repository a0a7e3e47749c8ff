// The steering wheel (message 6) on 0102 and 0302 with their 25 ms tick,
// and the pin-27 sequence of 0102.
#include <cjson/cJSON.h>

#include "control_fixture.h"

namespace {

class Wheel : public ControlDevice {
protected:
    // Message 6 as the dispatcher passes it on.
    static void wheel(int mode, int val)
    {
        cJSON* body = cJSON_CreateObject();
        cJSON* pwm_ctrl = cJSON_AddObjectToObject(body, "pwm_ctrl");
        cJSON_AddNumberToObject(pwm_ctrl, "type", 0);
        cJSON_AddNumberToObject(pwm_ctrl, "mode", mode);
        cJSON_AddNumberToObject(pwm_ctrl, "val", val);
        cJSON_AddObjectToObject(body, "pin_setctrl");
        steering_mqtt_recv(body);
        cJSON_Delete(body);
    }
    static void phone(int mode, int val)
    {
        pwm_ctrl_t cmd{0, mode, val};
        device_walk_control(g_device_type.load(), &cmd);
    }
    // Runs n steering ticks; the values written to op on pin, one per tick
    // that wrote it (the last write of the tick).
    std::vector<int> ticks(int n, const std::string& op, int pin)
    {
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            mark();
            EXPECT_TRUE(steering_control_process());
            int v = -1;
            for (const pin_write_t& w : writes())
                if (w.op == op && w.pin == pin)
                    v = w.value;
            if (v != -1)
                out.push_back(v);
        }
        return out;
    }
    std::vector<pin_write_t> tick_writes()
    {
        mark();
        steering_control_process();
        return writes();
    }
    static void watchdog_stop()
    {
        for (int i = 0; i < 5; i++)
            watchdog_tick();
    }
};

std::vector<int> range(int from, int step, int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back(from + i * step);
    return v;
}

TEST_F(Wheel, Car0102ForwardClimbsFiveATickToItsTarget)
{
    init(102);
    wheel(1, 140);  // target 100
    std::vector<int> expect = range(975, -25, 20);  // 975 ... 500
    expect.push_back(500);
    expect.push_back(500);
    EXPECT_EQ(ticks(22, "pwmWrite", 21), expect);
    EXPECT_EQ(gpio_sim::pin(26).level, HIGH);
}

TEST_F(Wheel, Car0102BackSettlesOnSixTenthsOfItsTarget)
{
    init(102);
    wheel(2, 200);  // target 120, goal 72
    std::vector<int> w = ticks(40, "pwmWrite", 21);
    ASSERT_EQ(w.size(), 40u);
    EXPECT_EQ(w.front(), 110);  // (5 + 50) * 2
    EXPECT_EQ(w.back(), 244);   // (72 + 50) * 2
    EXPECT_EQ(gpio_sim::pin(26).level, LOW);
}

TEST_F(Wheel, Car0102SlowWheelStopsTheMotorAtOnce)
{
    init(102);
    wheel(1, 140);
    ticks(3, "pwmWrite", 21);
    mark();
    wheel(1, 30);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{dw(26, 0), pwm(21, 0)}));
    EXPECT_EQ(ticks(3, "pwmWrite", 21), (std::vector<int>{0, 0, 0}));
}

TEST_F(Wheel, Car0102SteeringReachesFullDeflectionInOneTickAndLapsesAfter60)
{
    init(102);
    wheel(3, 180);  // left: 90 + 37 = 127 degrees
    std::vector<int> expect(59, 95);
    expect.push_back(75);
    EXPECT_EQ(ticks(60, "pwmWrite", 2), expect);
    mark();
    wheel(4, 90);  // right half way: 90 - 18 = 72 degrees
    EXPECT_EQ(ticks(1, "pwmWrite", 2), std::vector<int>{servo_angle_count(72)});
    mark();
    wheel(4, 0);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{pwm(2, 75)});
}

TEST_F(Wheel, Car0102WheelLapsesAfter200TicksWithTheMotorStopped)
{
    init(102);
    wheel(1, 140);
    wheel(3, 180);
    ticks(199, "pwmWrite", 21);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);  // centred by the command's own lapse
    EXPECT_EQ(tick_writes(), (std::vector<pin_write_t>{dw(26, 0), pwm(21, 0)}));
    EXPECT_TRUE(tick_writes().empty());
}

TEST_F(Wheel, Car0102PhoneTakesOverFromTheWheel)
{
    init(102);
    wheel(1, 140);
    ticks(2, "pwmWrite", 21);
    phone(1, 30);
    EXPECT_TRUE(tick_writes().empty());
}

TEST_F(Wheel, Car0102NothingMovesAfterTheWatchdogStop)
{
    init(102);
    wheel(1, 140);
    wheel(3, 180);
    ticks(2, "pwmWrite", 21);
    watchdog_stop();
    EXPECT_TRUE(tick_writes().empty());
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 0);
    EXPECT_EQ(gpio_sim::pin(26).level, LOW);
}

TEST_F(Wheel, Ship0302RowIsRewrittenUntilTheWheelLapses)
{
    init(302);
    mark();
    wheel(1, 100);
    const std::vector<pin_write_t> fwd = {soft(12, 29), soft(14, 1), soft(20, 29), soft(11, 1)};
    std::vector<pin_write_t> first = {dw(18, 1)};
    first.insert(first.end(), fwd.begin(), fwd.end());
    EXPECT_EQ(writes(), first);
    for (int i = 1; i < 200; i++)
        ASSERT_EQ(tick_writes(), fwd) << i;
    EXPECT_EQ(tick_writes(), (std::vector<pin_write_t>{dw(18, 0), soft(14, 0), soft(12, 0), soft(20, 0), soft(11, 0)}));
    EXPECT_TRUE(tick_writes().empty());
}

// The watchdog's stop ends the wheel control: without that the tick would
// drive the boat on for the rest of the 5 s.
TEST_F(Wheel, Ship0302WatchdogStopEndsTheWheelTick)
{
    init(302);
    wheel(1, 100);
    wheel(4, 100);
    tick_writes();
    watchdog_stop();
    EXPECT_TRUE(tick_writes().empty());
    for (int pin : {11, 12, 14, 20})
        EXPECT_EQ(gpio_sim::pin(pin).soft_value, 0) << pin;
    // and the wheel's directions are forgotten: a released turn stays stopped
    mark();
    wheel(3, 0);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{dw(18, 0), soft(14, 0), soft(12, 0), soft(20, 0), soft(11, 0)}));
}

// A wheel command of a mode the wheel does not take changes nothing: the
// phone keeps the car after a wheel session it took over (the wheel's old
// speed target and its centred steering must not come back).
struct mode9_case_t {
    const char* name;
    int type;
    std::vector<int> pins;  // PWM outputs the steering tick must leave alone
};

void PrintTo(const mode9_case_t& c, std::ostream* os) { *os << c.name; }

class WheelOtherMode : public Wheel, public ::testing::WithParamInterface<mode9_case_t> {};

TEST_P(WheelOtherMode, ChangesNothing)
{
    const mode9_case_t& c = GetParam();
    init(c.type);
    wheel(1, 140);
    ticks(2, "pwmWrite", 21);
    phone(3, 70);  // the phone steers left and takes over
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 100);
    wheel(9, 150);
    for (int pin : c.pins) {
        const std::vector<int> written = ticks(20, "pwmWrite", pin);
        EXPECT_TRUE(written.empty()) << "pin " << pin << " written " << written.size() << " times, first "
                                     << written.front();
    }
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 100);
}

const mode9_case_t kMode9[] = {
    {"Car0102", 102, {21, 2}},
    // 0107's speed is its speed controller's (a thread of its own)
    {"Car0107", 107, {2}},
};

INSTANTIATE_TEST_SUITE_P(Mode9, WheelOtherMode, ::testing::ValuesIn(kMode9),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wheel, OtherTypesIgnoreTheWheel)
{
    init(101);
    mark();
    wheel(1, 150);
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(steering_control_process());
}

// ---- pin 27 of 0102 ----

int64_t s_now = 0;
int64_t fake_now() { return s_now; }

class Pin27 : public ControlDevice {
protected:
    void SetUp() override
    {
        ControlDevice::SetUp();
        s_now = 1000;
        car0102_set_clock_for_test(fake_now);
        init(102);
    }
    // A pass at time t (the clock reads t too); its writes to 5 and 7.
    std::vector<pin_write_t> pass(int64_t t)
    {
        s_now = t;
        mark();
        EXPECT_TRUE(car0102_pin27_pass(t));
        return writes();
    }
    void trigger(int val, int64_t t)
    {
        s_now = t;
        device_gpio_control(102, 27, val);
    }
};

const std::vector<pin_write_t> kOff{soft(5, 0), soft(7, 0)};

TEST_F(Pin27, StartUpPulseThenTheThreePhases)
{
    EXPECT_EQ(pass(1000), (std::vector<pin_write_t>{soft(5, 80), soft(7, 0)}));
    trigger(1, 1500);  // in the first second: ignored
    EXPECT_TRUE(pass(1990).empty());
    EXPECT_EQ(pass(2000), kOff);
    EXPECT_TRUE(pass(2010).empty());
    trigger(0, 2020);  // val 0: ignored
    EXPECT_TRUE(pass(2030).empty());
    trigger(1, 2040);
    EXPECT_EQ(pass(2050), (std::vector<pin_write_t>{soft(5, 0), soft(7, 80)}));
    trigger(1, 2300);  // while running: ignored
    EXPECT_TRUE(pass(2540).empty());
    EXPECT_EQ(pass(2550), (std::vector<pin_write_t>{soft(5, 80), soft(7, 0)}));
    EXPECT_EQ(pass(3050), (std::vector<pin_write_t>{soft(5, 80), soft(7, 80)}));
    EXPECT_EQ(pass(3550), kOff);
    EXPECT_TRUE(pass(3560).empty());  // the trigger at 2300 was not kept
    trigger(1, 3570);
    EXPECT_EQ(pass(3580), (std::vector<pin_write_t>{soft(5, 0), soft(7, 80)}));
}

TEST_F(Pin27, TriggersAreAtMostOneASecondOnTheMonotonicClock)
{
    pass(1000);
    pass(2000);
    trigger(1, 2000);
    pass(2010);
    pass(2510);
    pass(3010);
    pass(3510);
    // the sequence is over, but the trigger clock shows 900 ms since the
    // last trigger
    trigger(1, 2900);
    EXPECT_TRUE(pass(3520).empty());
    trigger(1, 3000);
    EXPECT_EQ(pass(3530), (std::vector<pin_write_t>{soft(5, 0), soft(7, 80)}));
}

TEST_F(Pin27, WatchdogStopLeavesARunningSequenceAlone)
{
    pass(1000);
    pass(2000);
    trigger(1, 2000);
    pass(2010);
    mark();
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    for (const pin_write_t& w : writes())
        EXPECT_TRUE(w.pin != 5 && w.pin != 7) << w.op << " " << w.pin;
    EXPECT_EQ(pass(2510), (std::vector<pin_write_t>{soft(5, 80), soft(7, 0)}));
}

TEST_F(Pin27, CloseEndsTheTask)
{
    pass(1000);
    mark();
    car0102_pin27_thread_close();
    EXPECT_EQ(writes(), kOff);
    EXPECT_FALSE(car0102_pin27_pass(1100));
    EXPECT_TRUE(log.has_text("car0102 pin27 thread pool closed"));
}

// The real task on its pool thread: the start-up pulse ends after 1 s.
TEST_F(ControlDevice, Car0102Pin27TaskRunsOnItsOwnThread)
{
    car0102_pin27_use_thread_for_test(true);
    init(102);
    EXPECT_TRUE(log.has_text("car0102 pin27 thread pool opened"));
    ASSERT_TRUE(gpio_sim::wait_for("softPwmWrite", 5, 80, 5000));
    const int64_t on = gpio_sim::first_time("softPwmWrite", 5, 80);
    ASSERT_TRUE(testsupport::eventually([] { return gpio_sim::history("softPwmWrite", 5).size() >= 2; }, 10000));
    const gpio_sim::Call off = gpio_sim::history("softPwmWrite", 5)[1];
    EXPECT_EQ(off.value, 0);
    // 1 s, give or take the millisecond stamps
    EXPECT_GE(off.t_ms - on, 999);
    car0102_reset_for_test();
}

}  // namespace
