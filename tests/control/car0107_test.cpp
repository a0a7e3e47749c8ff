// Type 0107: the speed-controller state machine on an injected clock, the
// phone and wheel paths into it, the steering, the idle monitor, and a few
// cases on its real thread.
#include <cjson/cJSON.h>

#include "control_fixture.h"
#include "platform/delay.h"

namespace {

// The injected clock in milliseconds: the module reads s_t through fake_now, so time moves only
// when a test or run() sets s_t, and every pass and stamp in the Esc tests sees exactly that
// value.
int64_t s_t = 0;
int64_t fake_now() { return s_t; }

// One PWM write to pin 21, stamped with the fake time at which record() saw it; count is the raw
// value written.
struct stamped_t {
    int64_t t;
    int count;
};

class Esc : public ControlDevice {
protected:
    // The base setup runs first, then the clock is injected before init(107), so the module starts
    // on fake time; t0 keeps that start (1000000) as the zero for offsets and as the first moment
    // of activity seen by the idle monitor.
    void SetUp() override
    {
        ControlDevice::SetUp();
        s_t = 1000000;
        car0107_set_clock_for_test(fake_now);
        init(107);
        t0 = s_t;
    }

    // Picks the pin 21 PWM writes out of those made since the last mark() and stamps them with the
    // current s_t; each helper calls it after its action, or those writes would be missing from
    // pwm21 and first() would not find them.
    void record()
    {
        for (const pin_write_t& w : writes())
            if (w.op == "pwmWrite" && w.pin == 21)
                pwm21.push_back({s_t, w.value});
    }
    void phone(int mode, int val)
    {
        mark();
        pwm_ctrl_t cmd{0, mode, val};
        device_walk_control(107, &cmd);
        record();
        next_ = s_t;  // the command woke the thread
    }
    // The same as phone() but through the wheel path, which sets its own request rather than the
    // phone's held values.
    void wheel(int mode, int val)
    {
        mark();
        pwm_ctrl_t cmd{0, mode, val};
        car0107_control_steering_change_process(&cmd);
        record();
        next_ = s_t;
    }
    // Unlike phone() and wheel(), this leaves next_ alone, so a request does not wake the thread;
    // WheelRequestsRampFourMicrosecondsATick calls pass() itself after each one.
    void request(int dir, int val)
    {
        mark();
        car0107_esc_request(dir, val);
        record();
    }
    // The watchdog reads its own monotonic clock, not s_t, so the brake it starts is stamped in
    // fake time only by the passes that follow.
    void watchdog_stop()
    {
        mark();
        // five silent ticks, 100 ms apart on the watchdog's own clock
        const int64_t now = get_monotonic_millis();
        for (int i = 0; i < 5; i++)
            watchdog_tick_at(now + 100 * i);
        record();
        next_ = s_t;
    }
    // One pass of the thread now; returns its wait.
    int pass()
    {
        mark();
        // The thread's work runs on the calling thread here, at the fake time in s_t; its return
        // value is the delay before the next pass.
        const int wait = car0107_esc_thread_pass();
        record();
        return wait;
    }
    // The thread's passes until `ms` have passed, each after the wait the
    // one before asked for; a command wakes it for a pass at once.
    void run(int64_t ms)
    {
        // Example: at s_t = 1000 with next_ = 1000 and a 20 ms wait, run(100) makes passes at
        // 1000, 1020, 1040, 1060 and 1080, then leaves s_t at 1100 with next_ at 1100; run(0)
        // makes no pass at all.
        const int64_t end = s_t + ms;
        // A next_ behind the clock, left from before s_t was moved by hand, would otherwise make a
        // burst of catch-up passes at past times.
        if (next_ < s_t)
            next_ = s_t;
        // next_ persists between calls, so a wait that reaches past one run's end is still
        // honoured by the next run.
        while (next_ < end) {
            s_t = next_;
            next_ += pass();
        }
        s_t = end;
    }
    // Time of the first write of count at or after `from`, or -1.
    int64_t first(int count, int64_t from) const
    {
        for (const stamped_t& s : pwm21)
            if (s.t >= from && s.count == count)
                return s.t;
        return -1;
    }
    // Reads the simulator's current pin value, which also reflects writes that record() never
    // stamped.
    int last21() const { return gpio_sim::pin(21).pwm_value; }

    int64_t t0 = 0;
    int64_t next_ = 0;  // the thread's next pass
    std::vector<stamped_t> pwm21;
};

// One phone command and the count it should put on pin 21 in the very first write; in these tests
// 75 goes with 1500 us and 55 with 1100 us, so a count reads as the pulse in microseconds divided
// by 20, truncated.
struct pulse_case_t {
    const char* name;
    int mode, val;
    int count;
};

void PrintTo(const pulse_case_t& c, std::ostream* os) { *os << c.name; }

class EscPhonePulse : public Esc, public ::testing::WithParamInterface<pulse_case_t> {};

TEST_P(EscPhonePulse, FromNeutralAtOnce)
{
    const pulse_case_t& c = GetParam();
    // The machine starts in neutral and the command itself wakes it, so the pulse must be written
    // before any pass is run.
    phone(c.mode, c.val);
    EXPECT_EQ(last21(), c.count);
    ASSERT_FALSE(pwm21.empty());
    EXPECT_EQ(pwm21.front().count, c.count);  // the first write is the pulse itself
}

// 52 and 53 bracket the forward threshold: 52 leaves the output at 75, while 53 already gives 78.
const pulse_case_t kPulses[] = {
    {"Forward200", 1, 200, 85}, {"Forward53", 1, 53, 78},  {"Forward52KeepsNeutral", 1, 52, 75},
    {"Forward250", 1, 250, 85}, {"Reverse200", 2, 200, 65}, {"Reverse53", 2, 53, 72},
    {"Reverse120", 2, 120, 68},
};

INSTANTIATE_TEST_SUITE_P(Cases, EscPhonePulse, ::testing::ValuesIn(kPulses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Esc, WatchdogStopWhileForwardBrakesAtLeast100msThenHoldsNeutral40ms)
{
    // 200 gives count 85, the top forward pulse (250 gives the same).
    phone(1, 200);
    run(100);
    const int64_t stop = s_t;
    watchdog_stop();
    EXPECT_EQ(last21(), 55);
    EXPECT_TRUE(log.has_text("car0107 ESC AUTO_STOP FORWARD -> BRAKE_THEN_NEUTRAL (1100us)"));
    // 99 ms after the stop the 100 ms brake has not yet run out.
    run(99);
    EXPECT_EQ(last21(), 55);
    EXPECT_TRUE(car0107_esc_is_active());
    // This brings the clock to stop + 139; neutral was written at stop + 100, and the 40 ms hold
    // is still on.
    run(40);
    EXPECT_EQ(first(75, stop), stop + 100);
    EXPECT_TRUE(car0107_esc_is_active());  // the neutral hold
    EXPECT_EQ(car0107_esc_for_test().state, ESC_NEUTRAL_UNLOCK);
    // By stop + 159 the hold has ended and the machine is back in plain neutral, no longer active.
    run(20);
    EXPECT_FALSE(car0107_esc_is_active());
    EXPECT_EQ(car0107_esc_for_test().state, ESC_NEUTRAL);
    EXPECT_EQ(last21(), 75);
    for (const stamped_t& s : pwm21)
        if (s.t >= stop && s.t < stop + 100) {
            EXPECT_EQ(s.count, 55) << s.t - stop;
        }
}

// The brake needs two ticks and also 100 ms; reaching zero ticks after 10 ms must not release it
// early.
TEST_F(Esc, TwoQuickTicksDoNotShortenTheBrake)
{
    phone(1, 200);
    watchdog_stop();
    const int64_t stop = s_t;
    pass();
    // Time is set by hand here, with no run(), so each pass sees exactly the instant being tested.
    s_t += 10;
    pass();  // the two-tick minimum is over
    EXPECT_EQ(car0107_esc_for_test().brake_ticks, 0);
    s_t = stop + 99;
    pass();
    EXPECT_EQ(last21(), 55);
    s_t = stop + 100;
    pass();
    EXPECT_EQ(last21(), 75);
}

TEST_F(Esc, StopWhileReverseIsNeutralAtOnce)
{
    phone(2, 150);
    run(100);
    watchdog_stop();
    EXPECT_EQ(last21(), 75);
    // Reverse stops without a brake, so no 55 is written at any time since the start.
    EXPECT_EQ(first(55, t0), -1);
    EXPECT_FALSE(car0107_esc_is_active());
}

TEST_F(Esc, PhoneReverseWhileForwardBrakesThenHoldsThenRamps)
{
    phone(1, 120);
    EXPECT_EQ(last21(), 81);
    run(100);
    const int64_t rev = s_t;
    phone(1, 120);  // the phone holds both accelerators
    phone(2, 120);
    EXPECT_EQ(last21(), 55);
    EXPECT_TRUE(log.has_text("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE"));
    run(400);
    // Brake from rev to rev + 50, neutral held 40 ms until rev + 90, then reverse begins at 1360
    // us, just past the deadzone, and ramps to its 1377 us target (count 68).
    EXPECT_EQ(first(75, rev), rev + 50);
    EXPECT_EQ(first(68, rev), rev + 90);
    EXPECT_EQ(last21(), 68);
    EXPECT_EQ(car0107_esc_for_test().current_us, 1377);
    EXPECT_EQ(car0107_esc_for_test().state, ESC_REVERSE);
    EXPECT_TRUE(log.has_text("car0107 ESC BRAKE_THEN_REVERSE -> RAMP_REVERSE (target 1377us, start 1360us past deadzone)"));
}

TEST_F(Esc, ReleasingReverseKeepsDrivingForward)
{
    phone(1, 120);
    run(60);
    // A zero reverse value while driving forward releases nothing: forward keeps its 81 and no
    // brake is written.
    phone(2, 0);
    run(60);
    EXPECT_EQ(last21(), 81);
    EXPECT_EQ(first(55, t0), -1);
}

TEST_F(Esc, PhoneLowForwardBrakesWithItsLogLine)
{
    phone(1, 150);
    run(60);
    const int64_t stop = s_t;
    // 30 is below the 53 forward threshold, so this is a stop request rather than a slower
    // forward.
    phone(1, 30);
    EXPECT_TRUE(log.has_text("car0107 ESC FORWARD STOP mode=1 val=30: BRAKE 1100us for 100ms"));
    run(200);
    EXPECT_EQ(first(55, stop), stop);
    EXPECT_EQ(first(75, stop), stop + 100);
}

// A low forward value from the phone stops a car that is going forward or is
// braking out of it, also when the brake is on its way to reverse.
struct low_forward_case_t {
    const char* name;
    struct {
        // Two phone commands, each followed by run_ms of passes; a zero run_ms repeats the command
        // with no pass after it.
        int mode, val, run_ms;
    } lead_in[2];
    car0107_esc_state_t state;  // where the lead-in leaves the machine
};

void PrintTo(const low_forward_case_t& c, std::ostream* os) { *os << c.name; }

class EscPhoneLowForward : public Esc, public ::testing::WithParamInterface<low_forward_case_t> {};

TEST_P(EscPhoneLowForward, BrakesAndNeverReverses)
{
    const low_forward_case_t& c = GetParam();
    for (const auto& step : c.lead_in) {
        phone(step.mode, step.val);
        run(step.run_ms);
    }
    ASSERT_EQ(car0107_esc_for_test().state, c.state);
    // Index of the first write recorded after the lead-in, so only the stop and what follows it is
    // checked.
    const size_t stop = pwm21.size();
    phone(1, 0);
    EXPECT_TRUE(log.has_text("car0107 ESC FORWARD STOP mode=1 val=0: BRAKE 1100us for 100ms"));
    EXPECT_EQ(last21(), 55);
    run(400);
    EXPECT_EQ(car0107_esc_for_test().state, ESC_NEUTRAL);
    EXPECT_EQ(last21(), 75);
    // Only brake and neutral may appear after the stop, whatever the lead-in was headed for.
    for (size_t i = stop; i < pwm21.size(); i++)
        EXPECT_TRUE(pwm21[i].count == 55 || pwm21[i].count == 75) << pwm21[i].t - t0 << " ms: " << pwm21[i].count;
}

const low_forward_case_t kLowForward[] = {
    {"Forward", {{1, 150, 60}, {1, 150, 0}}, ESC_FORWARD},
    {"BrakeThenNeutral", {{1, 150, 60}, {1, 30, 10}}, ESC_BRAKE_THEN_NEUTRAL},
    {"BrakeThenReverse", {{1, 120, 100}, {2, 120, 10}}, ESC_BRAKE_THEN_REVERSE},
};

INSTANTIATE_TEST_SUITE_P(Cases, EscPhoneLowForward, ::testing::ValuesIn(kLowForward),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Esc, PhoneReverseReleasedWhileReverseIsNeutralAtOnce)
{
    phone(2, 150);
    run(60);
    phone(2, 0);
    EXPECT_EQ(last21(), 75);
    EXPECT_TRUE(log.has_text("car0107 ESC REVERSE STOP mode=2 val=0 -> NEUTRAL 1500us"));
}

TEST_F(Esc, ReverseDuringABrakeReusesIt)
{
    // Forward at 150, then a low forward starts the brake at s_t, which is captured as brake.
    phone(1, 150);
    run(60);
    const int64_t brake = s_t;
    phone(1, 30);
    run(25);  // passes at +0, +10, +20: the two ticks are done
    phone(2, 120);
    // The brake already has its two ticks, so the reverse waits only for the time left on it
    // rather than starting a new one.
    EXPECT_TRUE(log.has_text("car0107 ESC reuse current brake: elapsed=25ms ticks=2 remaining_ticks=0"));
    run(200);
    // at the first tick 50 ms after the brake began
    EXPECT_GE(first(75, brake), brake + 50);
    EXPECT_LT(first(75, brake), brake + 60);
    EXPECT_EQ(last21(), 68);
}

TEST_F(Esc, CommandDuringTheNeutralHoldWaitsForItsEnd)
{
    phone(1, 150);
    run(60);
    const int64_t stop = s_t;
    watchdog_stop();
    // Neutral is written at stop + 100, so at stop + 110 the machine is inside the 40 ms hold.
    run(110);
    EXPECT_EQ(car0107_esc_for_test().state, ESC_NEUTRAL_UNLOCK);
    phone(1, 200);
    EXPECT_TRUE(log.has_text("car0107 ESC NEUTRAL_UNLOCK queue FORWARD until minimum neutral hold completes"));
    // The queued forward puts nothing out until the hold ends.
    EXPECT_EQ(last21(), 75);
    run(100);
    // the first tick once the 40 ms hold is over
    EXPECT_GE(first(85, stop), stop + 140);
    EXPECT_LE(first(85, stop), stop + 160);
}

TEST_F(Esc, WheelRequestsRampFourMicrosecondsATick)
{
    // 53 starts forward at once at count 78; later requests of 100 move the output only 4 us per
    // pass.
    request(1, 53);
    pass();
    EXPECT_EQ(last21(), 78);
    std::vector<int> counts;
    for (int i = 0; i < 20; i++) {
        request(1, 100);
        pass();
        counts.push_back(last21());
    }
    // From 1560 us at 4 us a pass: fifth pass 1580 (79), tenth 1600 (80), fifteenth 1620 (81),
    // then capped at the 1627 target.
    EXPECT_EQ(counts[3], 78);
    EXPECT_EQ(counts[4], 79);   // 1580 us after five ticks
    EXPECT_EQ(counts[9], 80);   // after ten
    EXPECT_EQ(counts[14], 81);  // from the fifteenth
    EXPECT_EQ(counts[19], 81);
    EXPECT_EQ(car0107_esc_for_test().current_us, 1627);
}

struct wheel_case_t {
    const char* name;
    int mode, val;
    int count;
};

void PrintTo(const wheel_case_t& c, std::ostream* os) { *os << c.name; }

// On the wheel path mode 2 drives forward and mode 1 reverse, the other way round from the phone's
// modes.
class EscWheel : public Esc, public ::testing::WithParamInterface<wheel_case_t> {};

TEST_P(EscWheel, RampsToItsTopRequest)
{
    const wheel_case_t& c = GetParam();
    wheel(c.mode, c.val);
    run(3000);
    EXPECT_EQ(last21(), c.count);
}

const wheel_case_t kWheel[] = {
    {"Forward200", 2, 200, 81},  // request 100, 1627 us
    {"Reverse200", 1, 200, 69},  // request 87, 1391 us
    {"Slow", 2, 49, 75},
};

INSTANTIATE_TEST_SUITE_P(Cases, EscWheel, ::testing::ValuesIn(kWheel),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Esc, WheelLapsesAfter200SpeedTicks)
{
    wheel(2, 200);
    run(2000);
    EXPECT_EQ(last21(), 81);
    // 2000 + 2100 ms covers the 4000 ms lapse and the 100 ms brake that follows it.
    run(2100);  // 200 ticks of 20 ms since the message, and the brake
    EXPECT_EQ(last21(), 75);
    EXPECT_NE(first(55, t0), -1);  // it was moving forward: braked
}

TEST_F(Esc, SteeringFromThePhone)
{
    struct {
        int mode, val, count;
    } cases[] = {{3, 44, 75}, {3, 45, 86}, {3, 69, 99}, {3, 70, 100}, {4, 45, 66}, {4, 70, 44}, {4, 300, 44}};
    for (const auto& c : cases) {
        mark();
        pwm_ctrl_t cmd{0, c.mode, c.val};
        device_walk_control(107, &cmd);
        // Each phone steering command makes exactly one write, to pin 2, and none to the speed
        // pin.
        EXPECT_EQ(writes(), std::vector<pin_write_t>{pwm(2, c.count)}) << c.mode << " " << c.val;
    }
}

TEST_F(Esc, WheelSteeringUsesTheSharedSmoothing)
{
    wheel(3, 180);
    std::vector<int> seen;
    for (int i = 0; i < 60; i++) {
        mark();
        car0107_steering_smooth_all();
        for (const pin_write_t& w : writes())
            if (w.pin == 2)
                seen.push_back(w.value);
    }
    // Every smoothing pass writes pin 2 once: 59 passes hold 95, and the sixtieth returns to the
    // centre count 75.
    std::vector<int> expect(59, 95);  // 127 degrees
    expect.push_back(75);
    EXPECT_EQ(seen, expect);
}

// After a stop the phone's held values are gone: a command that asks for
// no motion moves nothing.
TEST_F(Esc, NothingMovesAfterAStopUntilAsked)
{
    phone(1, 150);
    run(60);
    watchdog_stop();
    run(300);
    const int64_t after = s_t;
    // Neither command asks for motion: reverse 0 is released and 52 is under the forward
    // threshold.
    phone(2, 0);
    phone(1, 52);
    run(100);
    EXPECT_EQ(last21(), 75);
    for (const stamped_t& s : pwm21)
        if (s.t >= after) {
            EXPECT_EQ(s.count, 75) << s.t - after;
        }
}

TEST_F(Esc, StopDuringBrakeThenReverseDoesNotReverse)
{
    phone(1, 150);
    run(60);
    phone(2, 150);
    run(20);
    watchdog_stop();
    run(400);
    EXPECT_EQ(last21(), 75);
    EXPECT_EQ(car0107_esc_for_test().state, ESC_NEUTRAL);
    // forward pulses, the brake and neutral only: never a reverse pulse
    for (const stamped_t& s : pwm21)
        EXPECT_TRUE(s.count >= 75 || s.count == 55) << s.t - t0 << " ms: " << s.count;
}

// ---- idle monitor ----

TEST_F(Esc, IdleNudgesLeftThenRightAfterFiveIdleMinutes)
{
    // Default timing: five idle minutes (300000 ms), a 10000 ms wait between checks, and a 450 ms
    // nudge.
    const car0107_idle_timing_t timing;
    mark();
    // One millisecond short of five minutes after t0, the last activity: nothing is written and
    // the next check is a full period away.
    EXPECT_EQ(car0107_idle_pass(t0 + 299999, timing), 10000);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(car0107_idle_pass(t0 + 300000, timing), 450);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{pwm(2, servo_angle_count(115))});
    EXPECT_TRUE(log.has_text("car0107 idle 5min: nudge steer left"));
    mark();
    // The wait shrinks to the time left on the nudge, 1 ms here, so the centring is not late.
    EXPECT_EQ(car0107_idle_pass(t0 + 300449, timing), 1);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(car0107_idle_pass(t0 + 300450, timing), 10000);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{pwm(2, 75)});
    mark();
    // the nudge counts as activity: the next comes five minutes after it
    EXPECT_EQ(car0107_idle_pass(t0 + 600449, timing), 10000);
    EXPECT_TRUE(writes().empty());
    car0107_idle_pass(t0 + 600450, timing);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{pwm(2, servo_angle_count(65))});
    EXPECT_TRUE(log.has_text("car0107 idle 5min: nudge steer right"));
}

TEST_F(Esc, IdleSkipsWhileBrakingAndRetriesNextPeriod)
{
    car0107_idle_timing_t timing;
    timing.idle_ms = 1000;
    timing.period_ms = 100;
    phone(1, 150);
    // Moves the clock past the 1000 ms idle limit before the stop, so only the brake can hold the
    // nudge back.
    s_t += 2000;
    watchdog_stop();  // braking
    mark();
    // While the brake runs, the nudge is skipped and retried after one 100 ms period.
    EXPECT_EQ(car0107_idle_pass(s_t, timing), 100);
    EXPECT_TRUE(writes().empty());
    run(200);  // brake and hold over
    EXPECT_EQ(car0107_idle_pass(s_t, timing), 450);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, servo_angle_count(115));
}

TEST_F(Esc, CommandsPostponeTheNudge)
{
    car0107_idle_timing_t timing;
    timing.idle_ms = 1000;
    s_t = t0 + 900;
    // Steering to centre counts as activity at t0 + 900, so the 1000 ms idle limit now runs out at
    // t0 + 1900 instead of t0 + 1000.
    phone(3, 0);
    mark();
    car0107_idle_pass(t0 + 1500, timing);
    EXPECT_TRUE(writes().empty());
    car0107_idle_pass(t0 + 1900, timing);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{pwm(2, servo_angle_count(115))});
}

// ---- the real thread ----

class EscThread : public ControlDevice {
protected:
    void SetUp() override
    {
        ControlDevice::SetUp();
        // Must be set before init(107), which then starts the real 20 ms thread on the real clock
        // instead of the passes driven by hand.
        car0107_use_threads_for_test(true);
        init(107);
    }
};

TEST_F(EscThread, BrakesThenNeutralOnItsOwnThread)
{
    EXPECT_TRUE(log.has_text("car0107 esc thread started (20ms tick, dedicated pthread)"));
    pwm_ctrl_t fwd{0, 1, 200};
    device_walk_control(107, &fwd);
    ASSERT_TRUE(gpio_sim::wait_for("pwmWrite", 21, 85, 5000));
    device_stop(107);
    ASSERT_TRUE(gpio_sim::wait_for("pwmWrite", 21, 55, 5000));
    ASSERT_TRUE(testsupport::eventually([] { return !car0107_esc_is_active(); }, 10000));
    int64_t brake = -1;
    int64_t neutral = -1;
    // Takes the first 55 and then the first 75 after it; a 75 before the brake is skipped.
    for (const gpio_sim::Call& c : gpio_sim::history("pwmWrite", 21)) {
        if (brake < 0 && c.value == 55)
            brake = c.t_ms;
        else if (brake >= 0 && c.value == 75) {
            neutral = c.t_ms;
            break;
        }
    }
    ASSERT_GE(neutral, 0);
    // 100 ms, give or take the millisecond stamps
    EXPECT_GE(neutral - brake, 99);
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
}

TEST_F(EscThread, WheelRampsOnItsOwnThread)
{
    pwm_ctrl_t cmd{0, 2, 200};
    car0107_control_steering_change_process(&cmd);
    EXPECT_TRUE(gpio_sim::wait_for("pwmWrite", 21, 81, 10000));
}

TEST_F(EscThread, ShutdownStopEndsOnTheNeutral)
{
    pwm_ctrl_t fwd{0, 1, 200};
    device_walk_control(107, &fwd);
    ASSERT_TRUE(gpio_sim::wait_for("pwmWrite", 21, 85, 5000));
    // This stop runs to the end itself: by the time it returns the brake has been written, the
    // last write is neutral and the machine is idle.
    device_shutdown_stop();
    EXPECT_TRUE(gpio_sim::history("pwmWrite", 21).size() > 0);
    EXPECT_EQ(gpio_sim::history("pwmWrite", 21).back().value, 75);
    EXPECT_NE(gpio_sim::first_time("pwmWrite", 21, 55), -1);
    EXPECT_FALSE(car0107_esc_is_active());
}

}  // namespace
