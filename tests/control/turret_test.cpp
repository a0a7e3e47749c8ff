// Turret: fire and cool-down timer, recoil, the 0204 shot sensor and the
// angle limit, on an injected millisecond clock. The recoil task's passes
// (two a millisecond) are stepped here.
#include <algorithm>

#include "control/sensors.h"
#include "control/turret.h"
#include "control_fixture.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/i2c.h"
#include "platform/i2c_sim.h"

using namespace testsupport;

namespace {

int64_t s_now = 1000000;
int64_t test_now() { return s_now; }

double volts_of(double degrees) { return degrees * 5.05 / 360.0; }

class Turret : public ControlDevice {
protected:
    void SetUp() override
    {
        ControlDevice::SetUp();
        i2c::select_backend(i2c::Backend::Sim);
        i2c_sim::reset();
        fileroot_set(root.path());
        root.file("boot/orangepiEnv.txt", "overlays=i2c2-m1\n");
        settings_mutable().i2c_device = "/dev/i2c-2";
        hardware_iic_close();
        ASSERT_EQ(hardware_iic_init(), 0);
        turret_set_clock_for_test(test_now);
        s_now = 1000000;
        // the turret stands in the zone 160-180: every on command of 0202
        // to 0204 ends with the rotation channel of that side off
        i2c_sim::set_channel_volts(2, volts_of(170.5));
    }
    void TearDown() override
    {
        ControlDevice::TearDown();
        hardware_iic_close();
        fileroot_set("");
    }

    // Set-up, start-up step and, for the types with the limit task, one
    // look of it.
    void start(int type)
    {
        init(type);
        ASSERT_EQ(device_shot_cooling_init(), 0);
        if (type >= 202 && type <= 204) {
            ASSERT_EQ(tank_angle_limit_pass(), 1);
        }
        mark();
    }
    // What message 4 does with a pin command.
    void pin_command(int pin, int val) { device_pin_message(g_device_type.load(), pin, val); }
    // ms of the recoil task's passes.
    void run_ms(int ms)
    {
        for (int i = 0; i < ms; i++) {
            s_now++;
            tank_shot_back_stop_pass(s_now);
            tank_shot_back_stop_pass(s_now);
        }
    }
    static int soft_value(int pin) { return gpio_sim::pin(pin).soft_value; }
    static int pwm_value(int pin) { return gpio_sim::pin(pin).pwm_value; }
    // How many times the value on pin became v (a write of v after another value).
    static int times_became(const std::string& op, int pin, int v)
    {
        int n = 0, prev = -1;
        for (const gpio_sim::Call& c : gpio_sim::history(op, pin)) {
            if (c.value == v && prev != v)
                n++;
            prev = c.value;
        }
        return n;
    }

    TempDir root;
};

struct burst_case_t {
    const char* name;
    int type;
    int channel;      // the firing motor
    int duty;
    bool recoil;
    int back_pin;     // the channel that a recoil drives to 67 (back at 90)
    int other_pin, other_back;
    int fire_ms;
    int cooldown_ms;
};

void PrintTo(const burst_case_t& c, std::ostream* os) { *os << c.name; }

class TurretBurst : public Turret, public ::testing::WithParamInterface<burst_case_t> {};

// Fire commands every 200 ms, as the phone sends them while the button is
// held: the motor runs for the fire time, the command after it ends the
// shot (and starts the recoil), the cool-down holds the motor off, and
// the first command after it fires again.
TEST_P(TurretBurst, FiresCoolsAndFiresAgain)
{
    const burst_case_t& c = GetParam();
    start(c.type);
    const int last = (c.fire_ms + 200 + c.cooldown_ms) / 200;
    const int end_cmd = c.fire_ms / 200 + 1;
    int recoil_pulses = 0;
    for (int k = 0; k <= last; k++) {
        mark();
        pin_command(27, 1);
        int expected = (k < end_cmd || k == last) ? c.duty : 0;
        EXPECT_EQ(soft_value(c.channel), expected) << "command " << k << " at " << k * 200 << " ms";
        if (c.recoil) {
            EXPECT_EQ(writes().back(), soft(5, 0)) << "the limit check, " << k * 200 << " ms";
        }
        if (k < end_cmd) {
            EXPECT_EQ(pwm_value(c.back_pin), 75) << "no recoil before the shot ends, " << k * 200 << " ms";
        }
        if (k == end_cmd && c.recoil) {
            // back at 90 for ticks 0 to 30 (about 155 ms), then the stop
            run_ms(100);
            EXPECT_EQ(pwm_value(c.back_pin), 67);
            EXPECT_EQ(pwm_value(c.other_pin), c.other_back);
            run_ms(60);
            EXPECT_EQ(pwm_value(c.back_pin), 75);
            EXPECT_EQ(pwm_value(c.other_pin), 75);
            run_ms(40);
            EXPECT_EQ(g_tank_shot_index.load(), 2);
            continue;
        }
        run_ms(200);
    }
    recoil_pulses = times_became("pwmWrite", c.back_pin, 67);
    EXPECT_EQ(recoil_pulses, c.recoil ? 1 : 0);
    if (c.recoil) {
        // the next recoil is allowed 1000 ticks after this one began
        run_ms(100);
        EXPECT_EQ(g_tank_shot_index.load(), 1);
    } else {
        EXPECT_EQ(log.count("Error: Device tank stop ID " + std::to_string(c.type) + " not found!"), 1);
    }
}

const burst_case_t kBursts[] = {
    {"Tank0202", 202, 27, 30, true, 2, 21, 75, 1000, 5000},
    {"Tank0203", 203, 27, 30, true, 21, 2, 83, 1000, 5000},
    {"Tank0206", 206, 26, 35, false, 2, 21, 75, 1000, 1000},
    {"Tank0207", 207, 26, 100, false, 2, 21, 75, 1000, 1000},
};

INSTANTIATE_TEST_SUITE_P(Types, TurretBurst, ::testing::ValuesIn(kBursts),
                         [](const auto& info) { return std::string(info.param.name); });

// The phone goes silent during a shot (300 ms in), or after it ran past
// its time with no press to end it (1500 ms in): the watchdog's stop ends
// it. It was a shot all the same, one that ended at the stop: a press
// fires again only once the cool-down has passed since the stop, and the
// tank does not drive back for a shot that never ended on its own.
struct stop_case_t {
    burst_case_t type;
    int cut_ms;
};

void PrintTo(const stop_case_t& c, std::ostream* os) { *os << c.type.name << " cut at " << c.cut_ms; }

class TurretStop : public Turret, public ::testing::WithParamInterface<stop_case_t> {};

TEST_P(TurretStop, WatchdogStopEndsTheShotAndItsCoolDownHolds)
{
    const burst_case_t& c = GetParam().type;
    const int cut_ms = GetParam().cut_ms;
    start(c.type);
    const int64_t began = s_now;
    pin_command(27, 1);
    ASSERT_EQ(soft_value(c.channel), c.duty);
    run_ms(cut_ms);
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    const int64_t cut = s_now;
    EXPECT_EQ(soft_value(c.channel), 0);
    // right after the stop, when the cool-down would have ended counted
    // from the shot's start, just before its end counted from the stop, at
    // that end
    for (int64_t at : {cut + 100, began + c.cooldown_ms, cut + c.cooldown_ms - 1, cut + c.cooldown_ms}) {
        run_ms(static_cast<int>(at - s_now));
        pin_command(27, 1);
        const bool fires = at - cut >= c.cooldown_ms;
        EXPECT_EQ(soft_value(c.channel), fires ? c.duty : 0) << "a press " << at - cut << " ms after the stop";
    }
    ASSERT_EQ(soft_value(c.channel), c.duty);
    run_ms(400);
    EXPECT_EQ(times_became("pwmWrite", c.back_pin, 67), 0) << "no recoil without a shot";
    EXPECT_EQ(pwm_value(c.back_pin), 75);
    // that shot runs its own time, ends, and the recoil follows it
    for (int t = 400; t <= c.fire_ms + 200; t += 200) {
        pin_command(27, 1);
        run_ms(200);
    }
    EXPECT_EQ(soft_value(c.channel), 0);
    EXPECT_EQ(times_became("pwmWrite", c.back_pin, 67), c.recoil ? 1 : 0);
}

// a cut past the fire time only where the cool-down has not passed by then
// (counted from the shot's start)
const stop_case_t kStops[] = {
    {kBursts[0], 300}, {kBursts[0], 1500}, {kBursts[1], 300}, {kBursts[1], 1500}, {kBursts[2], 300}, {kBursts[3], 300},
};

INSTANTIATE_TEST_SUITE_P(Types, TurretStop, ::testing::ValuesIn(kStops), [](const auto& info) {
    return std::string(info.param.type.name) + "CutAt" + std::to_string(info.param.cut_ms);
});

// The recoil keeps time on the clock, not on the passes of its task or of
// the fast tick: it drives back until 150 ms after its start, then sends the
// stop of the backward drive, however the passes come (one a millisecond,
// a few far apart, one stalled past the end, none until after it), and the
// next recoil is free 5 s after the start.
struct recoil_pass_case_t {
    const char* name;
    std::vector<int> passes_ms;  // after the recoil's start
};

void PrintTo(const recoil_pass_case_t& c, std::ostream* os) { *os << c.name; }

class TurretRecoilClock : public Turret, public ::testing::WithParamInterface<recoil_pass_case_t> {};

TEST_P(TurretRecoilClock, EndsOneHundredFiftyMsAfterItStarts)
{
    start(202);
    pin_command(27, 1);  // the shot
    s_now += 1001;
    pin_command(27, 1);  // ends it: the recoil starts now
    ASSERT_EQ(g_tank_shot_index.load(), 2);
    const int64_t began = s_now;
    for (int p : GetParam().passes_ms) {
        s_now = began + p;
        tank_shot_back_stop_pass(s_now);
        EXPECT_EQ(pwm_value(2), p < 150 ? 67 : 75) << "a pass " << p << " ms after the start";
        EXPECT_EQ(pwm_value(21), 75);
    }
    EXPECT_EQ(pwm_value(2), 75);
    s_now = began + 4990;
    tank_shot_back_stop_pass(s_now);
    EXPECT_EQ(g_tank_shot_index.load(), 2) << "the next recoil waits 5 s";
    s_now = began + 5010;
    tank_shot_back_stop_pass(s_now);
    EXPECT_EQ(g_tank_shot_index.load(), 1);
    EXPECT_EQ(pwm_value(2), 75);
}

std::vector<int> every_ms(int from, int to, int step)
{
    std::vector<int> v;
    for (int t = from; t <= to; t += step)
        v.push_back(t);
    return v;
}

const recoil_pass_case_t kRecoilPasses[] = {
    {"EveryMs", every_ms(0, 400, 1)},
    {"Every40Ms", every_ms(0, 400, 40)},
    {"StalledAcrossTheEnd", {0, 10, 149, 500, 520}},
    {"StalledPastTheStopWindow", {0, 1000}},
    {"FirstPassAfterTheEnd", {200, 210}},
};

INSTANTIATE_TEST_SUITE_P(Passes, TurretRecoilClock, ::testing::ValuesIn(kRecoilPasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Turret, RecoilTaskStartsOnceAndNoRecoilAtBoot)
{
    start(202);
    pin_command(27, 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "线程池打开"));
    EXPECT_EQ(g_tank_shot_index.load(), 1);
    run_ms(500);
    // the recoil clock starts idle: a task that starts early drives nothing
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 0);
    pin_command(27, 1);
    EXPECT_EQ(log.count("线程池打开"), 1);
}

TEST_F(Turret, Pin26FollowsTheTimer0202)
{
    start(202);
    pin_command(26, 1);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{soft(26, 30), soft(27, 30), soft(5, 0)}));
    pin_command(26, 0);
    EXPECT_EQ(soft_value(26), 0);
    EXPECT_EQ(soft_value(27), 0);

    pin_command(27, 1);  // firing
    mark();
    pin_command(26, 1);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{soft(5, 0)});
    mark();
    pin_command(26, 0);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{soft(26, 0)});  // 27 keeps firing
}

TEST_F(Turret, Pin27OffEndsTheDrive0202)
{
    start(202);
    pwm_ctrl_t forward{0, 1, 100};
    device_walk_control(202, &forward);
    ASSERT_EQ(pwm_value(2), 84);
    mark();
    pin_command(27, 0);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{soft(27, 0), pwm(21, 75), pwm(2, 75)}));
}

TEST_F(Turret, StartUpStepOnlyForTheFiringTypes)
{
    for (int type : {101, 102, 301, 401})
    {
        g_device_type.store(type);
        EXPECT_EQ(device_shot_cooling_init(), -1) << type;
    }
    g_device_type.store(204);
    EXPECT_EQ(device_shot_cooling_init(), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "using 204 shot init"));
}

TEST_F(Turret, OtherTypesLogTheMissingRowOnce)
{
    init(101);
    pin_command(5, 1);
    pin_command(5, 0);
    EXPECT_EQ(log.count("Error: Device tank stop ID 101 not found!"), 1);
}

// 0102's pin 27 runs a sequence of its own: its pin commands have no
// follow-up to look up.
TEST_F(Turret, Type0102HasNoFollowUp)
{
    init(102);
    pin_command(27, 1);
    pin_command(27, 0);
    EXPECT_EQ(log.count("Error: Device tank stop ID 102 not found!"), 0);
}

struct limit_case_t {
    const char* name;
    int type;
    double degrees;
    int zone;
    std::vector<pin_write_t> look;  // what one look of the limit task writes
    int pin, val;
    std::vector<pin_write_t> command;  // what the turret command then writes
};

void PrintTo(const limit_case_t& c, std::ostream* os) { *os << c.name; }

class TurretLimit : public Turret, public ::testing::WithParamInterface<limit_case_t> {};

TEST_P(TurretLimit, KeepsTheTurretOutOfTheZones)
{
    const limit_case_t& c = GetParam();
    start(c.type);
    i2c_sim::set_channel_volts(2, volts_of(c.degrees));
    EXPECT_EQ(tank_angle_limit_pass(), c.zone);
    EXPECT_EQ(writes(), c.look);
    mark();
    pin_command(c.pin, c.val);
    EXPECT_EQ(writes(), c.command);
}

const limit_case_t kLimits[] = {
    {"Left0202At170", 202, 170.5, 1, {soft(5, 0)}, 5, 1, {soft(5, 30), soft(5, 0)}},
    // the check follows every on command, whichever channel it turned
    {"Right0202At170", 202, 170.5, 1, {soft(5, 0)}, 7, 1, {soft(7, 30), soft(5, 0)}},
    {"Left0203At170", 203, 170.5, 1, {soft(5, 0)}, 5, 1, {soft(5, 30), soft(5, 0)}},
    {"Right0202At190", 202, 190.5, 2, {soft(7, 0)}, 7, 1, {soft(7, 30), soft(7, 0)}},
    {"Left0202At190", 202, 190.5, 2, {soft(7, 0)}, 5, 1, {soft(5, 30), soft(7, 0)}},
    {"Free0202At140", 202, 140.0, 0, {}, 5, 1, {soft(5, 30)}},
    // 0204's turret commands drive the other channel
    {"Left0204At170", 204, 170.5, 1, {soft(7, 0)}, 5, 1, {soft(7, 35), soft(7, 0)}},
    {"Right0204At170", 204, 170.5, 1, {soft(7, 0)}, 7, 1, {soft(5, 35), soft(7, 0)}},
    {"Right0204At190", 204, 190.5, 2, {soft(5, 0)}, 7, 1, {soft(5, 35), soft(5, 0)}},
    {"Fire0202At170", 202, 170.5, 1, {soft(5, 0)}, 27, 1, {soft(26, 0), soft(27, 30), soft(5, 0)}},
    {"OffIsNotChecked0202", 202, 170.5, 1, {soft(5, 0)}, 24, 0, {soft(24, 0)}},
    {"NoConverterReading", 202, 0.0, 0, {}, 5, 1, {soft(5, 30)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TurretLimit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

class Tank0204 : public Turret {
protected:
    void SetUp() override
    {
        Turret::SetUp();
        gpio_sim::set_input(12, 1);  // pull-up: no shot
        start(204);
    }
};

// A detected shot stops the motor and recoils 90 ms later; a second fire
// within 5 s does nothing, the first after it fires.
TEST_F(Tank0204, ShotSensorStopsTheMotorAndCoolsDown)
{
    pin_command(27, 1);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{soft(26, 0), soft(27, 100), soft(7, 0)}));
    EXPECT_TRUE(get_backshotstatus());
    run_ms(50);
    gpio_sim::set_input(12, 0);
    run_ms(99);
    EXPECT_EQ(soft_value(27), 100);
    EXPECT_EQ(pwm_value(2), 75);
    run_ms(2);
    EXPECT_EQ(soft_value(27), 0);
    EXPECT_FALSE(get_backshotstatus());
    EXPECT_EQ(pwm_value(2), 67);  // back at 90
    run_ms(200);
    EXPECT_EQ(pwm_value(2), 75);
    gpio_sim::set_input(12, 1);

    // only the limit check writes: the motor stays off
    run_ms(700);
    mark();
    pin_command(27, 1);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{soft(7, 0)});
    run_ms(3800);
    mark();
    pin_command(27, 1);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{soft(7, 0)});
    run_ms(200);  // 5 s after the fire
    mark();
    pin_command(27, 1);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{soft(26, 0), soft(27, 100), soft(7, 0)}));
}

// A sensor that stays low is one shot: the tank recoils once, not again
// and again with no command; nor does a new edge with no new shot.
TEST_F(Tank0204, SensorHeldLowRecoilsOnce)
{
    pin_command(27, 1);
    run_ms(20);
    gpio_sim::set_input(12, 0);
    run_ms(3000);
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 1);
    gpio_sim::set_input(12, 1);
    run_ms(20);
    gpio_sim::set_input(12, 0);
    run_ms(300);
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 1);
    // a new shot's edge is a new recoil
    gpio_sim::set_input(12, 1);
    run_ms(2000);
    pin_command(27, 1);
    ASSERT_EQ(soft_value(27), 100);
    run_ms(20);
    gpio_sim::set_input(12, 0);
    run_ms(300);
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 2);
}

// What the sensor's edges start around a stop and with the motor off: a
// recoil only for an edge while the firing motor runs, and no backward
// drive after the watchdog's stop, whatever was under way.
struct sensor_step_t {
    enum op_t { Fire, Pin26On, Pin26Off, Pin27Off, Edge, Release, Stop, Run } op;
    int ms = 0;
};

struct sensor_case_t {
    const char* name;
    std::vector<sensor_step_t> steps;
    int recoils;  // backward drives (pin 2 to 67)
};

void PrintTo(const sensor_case_t& c, std::ostream* os) { *os << c.name; }

class Tank0204Sensor : public Tank0204, public ::testing::WithParamInterface<sensor_case_t> {};

TEST_P(Tank0204Sensor, RecoilsOnlyFromAShotAndNeverAfterTheStop)
{
    using S = sensor_step_t;
    size_t stopped = SIZE_MAX;
    for (const sensor_step_t& st : GetParam().steps) {
        switch (st.op) {
        case S::Fire:
            pin_command(27, 1);
            ASSERT_EQ(soft_value(27), 100);
            break;
        case S::Pin26On:
            pin_command(26, 1);
            break;
        case S::Pin26Off:
            pin_command(26, 0);
            break;
        case S::Pin27Off:
            pin_command(27, 0);
            break;
        case S::Edge:
            gpio_sim::set_input(12, 0);
            break;
        case S::Release:
            gpio_sim::set_input(12, 1);
            break;
        case S::Stop:
            for (int i = 0; i < 5; i++)
                watchdog_tick();
            ASSERT_EQ(pwm_value(2), 75);
            stopped = gpio_sim::history().size();
            break;
        case S::Run:
            run_ms(st.ms);
            break;
        }
    }
    EXPECT_EQ(times_became("pwmWrite", 2, 67), GetParam().recoils);
    EXPECT_EQ(pwm_value(2), 75);
    if (stopped != SIZE_MAX) {
        std::vector<gpio_sim::Call> all = gpio_sim::history();
        int backward = 0;
        for (size_t i = stopped; i < all.size(); i++)
            backward += all[i].op == "pwmWrite" && all[i].pin == 2 && all[i].value == 67;
        EXPECT_EQ(backward, 0) << "backward drives after the stop";
        EXPECT_EQ(soft_value(27), 0);
    }
}

using S = sensor_step_t;
const sensor_case_t kSensorCases[] = {
    {"EdgeWhileFiring", {{S::Fire}, {S::Run, 100}, {S::Edge}, {S::Run, 300}}, 1},
    {"EdgeWhilePin26RunsTheMotor", {{S::Pin26On}, {S::Run, 100}, {S::Edge}, {S::Run, 300}}, 1},
    // nobody drives, 0.7 s and 3 s after the stop
    {"EdgesAfterTheStop",
     {{S::Fire}, {S::Run, 300}, {S::Stop}, {S::Run, 700}, {S::Edge}, {S::Run, 300}, {S::Release}, {S::Run, 2000},
      {S::Edge}, {S::Run, 300}},
     0},
    // detected 40 ms before the stop, its recoil due 50 ms after it
    {"EdgeConfirmedBeforeTheStop", {{S::Fire}, {S::Run, 250}, {S::Edge}, {S::Run, 50}, {S::Stop}, {S::Run, 300}}, 0},
    {"StopDuringTheRecoil", {{S::Fire}, {S::Run, 100}, {S::Edge}, {S::Run, 150}, {S::Stop}, {S::Run, 300}}, 1},
    {"EdgeAfterTheMotorTimedOut", {{S::Fire}, {S::Run, 1600}, {S::Edge}, {S::Run, 300}}, 0},
    {"EdgeAfterADetectedShot",
     {{S::Fire}, {S::Run, 100}, {S::Edge}, {S::Run, 400}, {S::Release}, {S::Run, 100}, {S::Edge}, {S::Run, 300}}, 1},
    {"EdgeWithNoShotAtAll", {{S::Pin27Off}, {S::Run, 100}, {S::Edge}, {S::Run, 300}}, 0},
    {"EdgeAfterPin26Off", {{S::Pin26On}, {S::Run, 100}, {S::Pin26Off}, {S::Run, 100}, {S::Edge}, {S::Run, 300}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Tank0204Sensor, ::testing::ValuesIn(kSensorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tank0204, SensorLowFromTheStartIsNoShot)
{
    gpio_sim::set_input(12, 0);
    pin_command(27, 1);
    run_ms(1000);
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 0);
    EXPECT_TRUE(get_backshotstatus());
}

TEST_F(Tank0204, ShortLowIsNoShot)
{
    pin_command(27, 1);
    run_ms(20);
    gpio_sim::set_input(12, 0);
    run_ms(5);
    gpio_sim::set_input(12, 1);
    run_ms(500);
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 0);
    EXPECT_EQ(soft_value(27), 100);
}

// 0204's cool-down runs on the clock: the press after a shot fires again
// 5 s after the last press, whether the recoil task passed four times a
// millisecond or once every 100 ms.
class Tank0204CoolClock : public Tank0204, public ::testing::WithParamInterface<int> {};

TEST_P(Tank0204CoolClock, FiresAgainFiveSecondsAfterThePress)
{
    const int passes_per_100ms = GetParam();
    pin_command(27, 1);
    ASSERT_EQ(soft_value(27), 100);
    const int64_t pressed = s_now;
    auto run_until = [&](int64_t at) {
        while (s_now < at) {
            const int64_t next = std::min<int64_t>(s_now + 100, at);
            for (int i = 1; i <= passes_per_100ms; i++)
                tank_shot_back_stop_pass(s_now + (next - s_now) * i / passes_per_100ms);
            s_now = next;
        }
    };
    run_until(pressed + 2600);
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 0) << "a press 2.6 s after the last";
    run_until(pressed + 4990);
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 0) << "a press 4.99 s after the last";
    run_until(pressed + 5010);
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 100) << "a press 5.01 s after the last";
}

INSTANTIATE_TEST_SUITE_P(PassesPer100Ms, Tank0204CoolClock, ::testing::Values(1, 400),
                         [](const auto& info) { return std::to_string(info.param); });

// No shot reported: the motor goes off after 3000 passes (1.5 s), once.
TEST_F(Tank0204, MotorTimesOutWithoutASensor)
{
    pin_command(27, 1);
    run_ms(1400);
    EXPECT_EQ(soft_value(27), 100);
    mark();
    run_ms(3000);
    EXPECT_EQ(writes(), std::vector<pin_write_t>{soft(27, 0)});
    // still waiting for a shot: pin 26 writes nothing, its off leaves 27
    pin_command(26, 1);
    pin_command(26, 0);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{soft(27, 0), soft(7, 0), soft(26, 0)}));
}

// The firing motor is in the watchdog's stop: it goes off at once, not
// when the sensor's timeout gives up. The shot no sensor saw still holds
// the next press back for the cool-down from its press.
TEST_F(Tank0204, WatchdogStopSwitchesTheMotorOffAndTheCoolDownHolds)
{
    pin_command(27, 1);
    run_ms(300);
    ASSERT_EQ(soft_value(27), 100);
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    EXPECT_EQ(soft_value(27), 0);
    EXPECT_FALSE(get_backshotstatus());
    run_ms(500);
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 0) << "a press right after the stop";
    run_ms(4190);
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 0) << "a press 4990 ms after the shot began";
    run_ms(20);
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 100) << "a press 5010 ms after the shot began";
    EXPECT_EQ(times_became("pwmWrite", 2, 67), 0);
    // a shot the sensor saw keeps its cool-down through a stop
    gpio_sim::set_input(12, 0);
    run_ms(200);
    ASSERT_EQ(soft_value(27), 0);
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);  // a command came
        g_devcontrol_exit_count = 0;
    }
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    pin_command(27, 1);
    EXPECT_EQ(soft_value(27), 0);
}

// Pin 26 runs the motor at 60 through channel 27, which the stop lists
// left on.
TEST_F(Tank0204, WatchdogStopEndsThePin26Motor)
{
    pin_command(26, 1);
    ASSERT_EQ(soft_value(27), 60);
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    EXPECT_EQ(soft_value(27), 0);
    EXPECT_EQ(soft_value(26), 0);
}

TEST_F(Tank0204, Pin26RunsTheMotorWithItsTimeout)
{
    pin_command(27, 1);
    run_ms(20);
    gpio_sim::set_input(12, 0);
    run_ms(200);
    gpio_sim::set_input(12, 1);
    ASSERT_FALSE(get_backshotstatus());
    mark();
    pin_command(26, 1);
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{soft(27, 60), soft(26, 60), soft(7, 0)}));
    run_ms(1400);
    EXPECT_EQ(soft_value(27), 60);
    run_ms(200);
    EXPECT_EQ(soft_value(27), 0);
    EXPECT_EQ(soft_value(26), 60);
}

}  // namespace
