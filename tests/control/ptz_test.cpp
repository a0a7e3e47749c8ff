// Pan-tilt heads: set-up, button moves and the joystick on stepped passes.
#include <cerrno>
#include <cmath>

#include "control/models/ptz.h"
#include "control_fixture.h"
#include "core/thread_pool.h"
#include "logger/logger.h"

namespace {

// Helpers shared by the pan-tilt tests. They run driver passes on the test's own thread and read
// the driver's state as a value copy.
class Ptz : public ControlDevice {
protected:
    // Sends a button command to the type currently stored in g_device_type. The first field is 0,
    // the second is the mode and the third is the value.
    static void drive(int mode, int val)
    {
        pwm_ctrl_t cmd{0, mode, val};
        device_walk_control(g_device_type.load(), &cmd);
    }
    static void passes(int n)
    {
        for (int i = 0; i < n; i++)
            ptz_driver_pass();
    }
    // The parsed tree is freed right after the call, so the driver has to take the values while
    // the call runs.
    static void joystick(const char* json)
    {
        cJSON* j = cJSON_Parse(json);
        ptz_driver_set_joystick_json(j);
        cJSON_Delete(j);
    }
    static ptz_state_t state() { return ptz_driver_state(); }
};

// Angles are clamped to 0 through 270, so -1 gives the same count as 0 and 271 the same as 270.
// The other values lie on the line from 25 at 0° to 128 at 270°.
TEST(PtzServoCount, AnglesToCounts)
{
    const std::pair<float, int> cases[] = {{-1, 25}, {0, 25}, {90, 59}, {135, 76}, {270, 128}, {271, 128}};
    for (auto [angle, count] : cases)
        EXPECT_EQ(ptz_servo_count(angle), count) << angle;
}

struct setup_case_t {
    int type;
    int pan_count, tilt_count;
    bool pin6;
};

class PtzSetUp : public Ptz, public ::testing::WithParamInterface<setup_case_t> {};

// Pan is on pin 2 and tilt on pin 21, both with PWM range 1024 and clock 480. Pin 6 is driven
// high, with its log line, only for types 405 and 406.
TEST_P(PtzSetUp, HomeCountsOnBothServos)
{
    const setup_case_t& c = GetParam();
    device_init(c.type);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, c.pan_count);
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, c.tilt_count);
    EXPECT_EQ(gpio_sim::pin(2).pwm_range, 1024u);
    EXPECT_EQ(gpio_sim::pin(21).pwm_range, 1024u);
    EXPECT_EQ(gpio_sim::pin(2).pwm_clock, 480);
    EXPECT_EQ(gpio_sim::pin(6).level, c.pin6 ? HIGH : LOW);
    EXPECT_EQ(log.has(LOG_LEVEL_INFO, "PTZ0" + std::to_string(c.type) + " init: gpio6 set HIGH"), c.pin6);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "PTZ_pwm_thread_init start"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "PTZ_thread_init " + std::to_string(c.type) + " success"));
    // a pass at rest writes the same counts again
    mark();
    passes(1);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{pwm(2, c.pan_count), pwm(21, c.tilt_count)}));
}

INSTANTIATE_TEST_SUITE_P(Types, PtzSetUp,
                         ::testing::Values(setup_case_t{401, 76, 59, false}, setup_case_t{404, 76, 52, false},
                                           setup_case_t{405, 76, 52, true}, setup_case_t{406, 76, 52, true}),
                         [](const auto& info) { return "Type0" + std::to_string(info.param.type); });

// A button move followed pass by pass: never faster than the type's
// speed, never a bigger change of speed than one acceleration step, and
// an exact landing on the target.
struct move_case_t {
    const char* name;
    int type;
    int mode, presses;
    bool pan;           // which axis moves
    float target;
    float vmax, accel;  // the type's button limits for that axis
};
void PrintTo(const move_case_t& c, std::ostream* os) { *os << c.name; }

class PtzMove : public Ptz, public ::testing::WithParamInterface<move_case_t> {};

// The presses set the target before any pass runs. On each pass the speed may not pass the axis
// limit, and may not change by more than accel × 0.01, plus a 1e-3 tolerance. The loop ends only
// when the position equals the target exactly with speed 0, and it must do so within 1000 passes.
// The idle axis has to stay still.
TEST_P(PtzMove, TrapezoidToAnExactStop)
{
    const move_case_t& c = GetParam();
    device_init(c.type);
    for (int i = 0; i < c.presses; i++)
        drive(c.mode, 100);
    ptz_state_t s = state();
    const ptz_axis_t& a0 = c.pan ? s.pan : s.tilt;
    EXPECT_EQ(a0.target, c.target);
    float vel = 0;
    int n = 0;
    for (; n < 1000; n++) {
        ptz_driver_pass();
        s = state();
        const ptz_axis_t& a = c.pan ? s.pan : s.tilt;
        EXPECT_LE(std::fabs(a.vel), c.vmax + 1e-3f) << "pass " << n;
        EXPECT_LE(std::fabs(a.vel - vel), c.accel * 0.01f + 1e-3f) << "pass " << n;
        vel = a.vel;
        if (a.pos == c.target && a.vel == 0)
            break;
    }
    EXPECT_LT(n, 1000);
    s = state();
    const ptz_axis_t& other = c.pan ? s.tilt : s.pan;
    EXPECT_EQ(other.vel, 0);
    // and it stays there
    passes(20);
    s = state();
    EXPECT_EQ((c.pan ? s.pan : s.tilt).pos, c.target);
    EXPECT_EQ(gpio_sim::pin(c.pan ? 2 : 21).pwm_value, ptz_servo_count(c.target));
}

// On 401 each pan press moves the target 10° from home at 135: two of mode 3 give 155, and one of
// mode 4 gives 125. Nine presses stop at the pan maximum of 195. Ten tilt presses down from 90
// stop at 0.
const move_case_t kMoveCases[] = {
    {"Pan0401TwiceRight", 401, 3, 2, true, 155, 120, 300},
    {"Pan0401Left", 401, 4, 1, true, 125, 120, 300},
    {"Pan0401StopsAtMax", 401, 3, 9, true, 195, 120, 300},
    {"Tilt0401DownToMin", 401, 1, 10, false, 0, 150, 700},
    {"Tilt0404Up", 404, 2, 3, false, 90, 50, 80},
    {"Pan0405Left", 405, 4, 2, true, 115, 150, 180},
};
INSTANTIATE_TEST_SUITE_P(Cases, PtzMove, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Value 0 sets the target to the current position and the speed to 0 at once, inside the command.
// After 50 more passes the head has not moved.
TEST_F(Ptz, ValueZeroHoldsWhereTheHeadIs)
{
    device_init(401);
    drive(3, 100);
    passes(5);
    drive(3, 0);
    ptz_state_t s = state();
    EXPECT_EQ(s.pan.target, s.pan.pos);
    EXPECT_EQ(s.pan.vel, 0);
    const float at = s.pan.pos;
    passes(50);
    EXPECT_EQ(state().pan.pos, at);
}

// The joystick's speed once the filters have settled.
struct joy_case_t {
    const char* name;
    const char* json;
    float pan_rate, tilt_rate;
};
void PrintTo(const joy_case_t& c, std::ostream* os) { *os << c.name; }

class PtzJoystick : public Ptz, public ::testing::WithParamInterface<joy_case_t> {};

// Sixty passes let the filters settle. The rates are checked to within 1e-3.
TEST_P(PtzJoystick, SettlesOnTheShapedSpeed)
{
    const joy_case_t& c = GetParam();
    device_init(401);
    joystick(c.json);
    passes(60);
    ptz_state_t s = state();
    EXPECT_TRUE(s.joy_active);
    EXPECT_NEAR(s.pan_rate, c.pan_rate, 1e-3);
    EXPECT_NEAR(s.tilt_rate, c.tilt_rate, 1e-3);
}

// Right is negative pan. Full stick gives -120 × 0.64 = -76.8, where 120 and 150 are 401's pan and
// tilt button limits. SmallDeflection works out to (0.1 - 0.014) / 0.986 ≈ 0.0872, times 1.28 plus
// 0.012 ≈ 0.1236, times 76.8 ≈ -9.50.
const joy_case_t kJoyCases[] = {
    {"FullRight", R"({"x":1,"y":0,"r":1})", -76.8f, 0},
    {"FullRightHalfMagnitude", R"({"x":1,"y":0,"r":0.5})", -38.4f, 0},
    // below 0.22 after the dead zone: s * 1.28 + 0.012
    {"SmallDeflection", R"({"x":0.1,"y":0,"r":1})", -(((0.1f - 0.014f) / 0.986f) * 1.28f + 0.012f) * 120 * 0.64f, 0},
    {"UpIsNegativeTilt", R"({"x":0,"y":0.5,"r":1})", 0, -((0.5f - 0.014f) / 0.986f) * 150 * 0.64f},
    {"StringsThatAreNumbers", R"({"x":"-1","y":"0","r":"1"})", 76.8f, 0},
    {"OutOfRangeIsClamped", R"({"x":5,"y":0,"r":3})", -76.8f, 0},
    {"DeadZoneHolds", R"({"x":0.01,"y":0.01,"r":1})", 0, 0},
    {"NegativeMagnitudeHolds", R"({"x":1,"y":0,"r":-2})", 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, PtzJoystick, ::testing::ValuesIn(kJoyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The pan position never rises and never goes below 75. After 300 passes it rests at 75, and pin 2
// carries the count for 75.
TEST_F(Ptz, FullStickRunsToTheLimitAndStaysThere)
{
    device_init(401);
    joystick(R"({"x":1,"y":0,"r":1})");
    float last = state().pan.pos;
    for (int i = 0; i < 300; i++) {
        ptz_driver_pass();
        float now = state().pan.pos;
        EXPECT_LE(now, last);
        EXPECT_GE(now, 75);
        last = now;
    }
    EXPECT_EQ(state().pan.pos, 75);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, ptz_servo_count(75));
}

struct bad_joy_case_t {
    const char* name;
    const char* json;  // null: not an object
    const char* warning;
};
void PrintTo(const bad_joy_case_t& c, std::ostream* os) { *os << c.name; }

class PtzBadJoystick : public Ptz, public ::testing::WithParamInterface<bad_joy_case_t> {};

// A valid stick comes first, so a refused message has a state to leave alone. After the bad input,
// x, y and r keep their earlier values, and 200 passes still give a finite position.
TEST_P(PtzBadJoystick, RefusedAndNothingChanges)
{
    const bad_joy_case_t& c = GetParam();
    device_init(401);
    joystick(R"({"x":0.5,"y":0,"r":1})");
    passes(10);
    const ptz_state_t before = state();
    if (c.json) {
        joystick(c.json);
    } else {
        cJSON* n = cJSON_CreateNumber(1);
        ptz_driver_set_joystick_json(n);
        cJSON_Delete(n);
    }
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, c.warning));
    const ptz_state_t after = state();
    EXPECT_EQ(after.joy_x, before.joy_x);
    EXPECT_EQ(after.joy_y, before.joy_y);
    EXPECT_EQ(after.joy_r, before.joy_r);
    passes(200);
    EXPECT_TRUE(std::isfinite(state().pan.pos));
}

// In each warning a field shows 1 if it was read and 0 if it was refused. One refused field
// rejects the whole message, as Missing shows. 1e300 fits a double but not a float, so it is
// refused too.
const bad_joy_case_t kBadJoyCases[] = {
    {"TrailingText", R"({"x":"0.5abc","y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
    {"NanString", R"({"x":"nan","y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
    {"InfString", R"({"x":0,"y":"inf","r":1})", "ptz joystick parse fail x:1 y:0 r:1"},
    {"InfinityString", R"({"x":0,"y":0,"r":"-Infinity"})", "ptz joystick parse fail x:1 y:1 r:0"},
    {"HugeNumber", R"({"x":1e999,"y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
    {"BeyondFloat", R"({"x":0,"y":1e300,"r":1})", "ptz joystick parse fail x:1 y:0 r:1"},
    {"StringOutOfRange", R"({"x":"1e999","y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
    {"Missing", R"({"x":0,"y":0})", "ptz joystick parse fail x:1 y:1 r:0"},
    {"WrongType", R"({"x":true,"y":[],"r":{}})", "ptz joystick parse fail x:0 y:0 r:0"},
    {"EmptyString", R"({"x":"","y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
    {"NotAnObject", nullptr, "ptz joystick json invalid"},
};
INSTANTIATE_TEST_SUITE_P(Cases, PtzBadJoystick, ::testing::ValuesIn(kBadJoyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each non-finite value is refused, so the joystick never becomes active and pan stays at its home
// of 135.
TEST_F(Ptz, NonFiniteValuesAreRefusedByTheDirectCall)
{
    device_init(401);
    ptz_driver_set_joystick(NAN, 0, 1);
    ptz_driver_set_joystick(0, INFINITY, 1);
    ptz_driver_set_joystick(0, 0, -INFINITY);
    EXPECT_FALSE(state().joy_active);
    passes(10);
    EXPECT_EQ(state().pan.pos, 135);
}

// After a stop the head stays where it stopped, also while the joystick
// mode lasts and no further message comes.
TEST_F(Ptz, StopInJoystickModeHoldsForGood)
{
    device_init(401);
    joystick(R"({"x":1,"y":-1,"r":1})");
    passes(20);
    ASSERT_LT(state().pan.pos, 135);
    // Five watchdog ticks bring the stop. It sets the rate and the magnitude to zero, and the head
    // then holds through 200 passes without a new message.
    for (int i = 0; i < 5; i++)
        watchdog_tick();  // the control watchdog's stop
    const ptz_state_t stopped = state();
    EXPECT_EQ(stopped.pan_rate, 0);
    EXPECT_EQ(stopped.joy_r, 0);
    passes(200);
    EXPECT_EQ(state().pan.pos, stopped.pan.pos);
    EXPECT_EQ(state().tilt.pos, stopped.tilt.pos);
    // the next stick input moves it again
    joystick(R"({"x":1,"y":0,"r":1})");
    passes(5);
    EXPECT_LT(state().pan.pos, stopped.pan.pos);
}

// SIGTERM's stop: a stick that arrives afterwards moves nothing.
TEST_F(Ptz, StickAfterTheShutdownStopIsRefused)
{
    device_init(401);
    // After the shutdown stop, the stick is refused and both axes stay at home: 135 for pan and 90
    // for tilt.
    device_shutdown_stop();
    joystick(R"({"x":1,"y":1,"r":1})");
    passes(50);
    EXPECT_FALSE(state().joy_active);
    EXPECT_EQ(state().pan.pos, 135);
    EXPECT_EQ(state().tilt.pos, 90);
}

TEST_F(Ptz, DriveCommandEndsTheJoystickMode)
{
    device_init(401);
    joystick(R"({"x":1,"y":0,"r":1})");
    passes(10);
    // A button command leaves joystick mode and restores the button speed limit of 120, and the
    // head then reaches its button target.
    drive(3, 100);
    ptz_state_t s = state();
    EXPECT_FALSE(s.joy_active);
    EXPECT_EQ(s.pan.vmax, 120);
    const float target = s.pan.target;
    passes(300);
    EXPECT_EQ(state().pan.pos, target);
}

TEST_F(Ptz, OtherTypeHasNoRow)
{
    // The type is stored directly instead of going through device_init. Type 101 has no pan-tilt
    // row, so the change command and the passes write nothing.
    g_device_type.store(101);
    ptz_driver_init();
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "PTZ config not found for device 101"));
    mark();
    pwm_ctrl_t cmd{0, 3, 100};
    ptz_driver_change(&cmd);
    passes(3);
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(state().configured);
}

// Stands in for the thread creator and always fails with EAGAIN, so the driver task cannot start.
int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(Ptz, TaskThatCannotStartIsAFailure)
{
    ptz_reset_for_test(false);
    thread_pool_set_creator_for_test(no_thread);
    device_init(401);
    // The default creator is put back before the checks, so that threads created after this point
    // are not refused.
    thread_pool_set_creator_for_test(nullptr);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "PTZ_thread_init 401 failed"));
    EXPECT_FALSE(log.has_text("PTZ_thread_init 401 success"));
}

TEST_F(Ptz, TaskRunsThePassesOnItsOwn)
{
    ptz_reset_for_test(false);
    device_init(401);
    drive(3, 100);
    // Here no pass is run by hand. The task alone has to carry pan from 135 to 145 after one
    // press, and write that count on pin 2.
    EXPECT_TRUE(testsupport::eventually([] { return state().pan.pos == 145; }, 10000));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "PTZ driver task start (device 401)"));
    EXPECT_TRUE(gpio_sim::wait_for("pwmWrite", 2, ptz_servo_count(145), 5000));
}

}  // namespace
