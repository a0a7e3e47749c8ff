// The control watchdog, the fast tick, the steering tick and the stop of
// a process that is ending.
#include <map>
#include <thread>

#include "control_fixture.h"
#include "core/device_state.h"
#include "core/json_ptr.h"
#include "logger/logger.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"
#include "mqtt/verify_verdict.h"

using testsupport::eventually;

namespace {

// A drive command as the dispatcher sees it: the count back to 0.
void message()
{
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
}

// The same at a given monotonic time.
void message_at(int64_t ms)
{
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
    g_devcontrol_alive_ms = ms;
}

int count()
{
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    return g_devcontrol_exit_count;
}

struct timeline_case_t {
    const char* name;
    std::vector<int> messages_ms;  // arrival times
    int end_ms;
    std::vector<int> stop_ticks;   // ticks (1-based, every 100 ms) that stop the device
};

void PrintTo(const timeline_case_t& c, std::ostream* os) { *os << c.name; }

std::vector<int> every(int from, int to, int step)
{
    std::vector<int> v;
    for (int t = from; t <= to; t += step)
        v.push_back(t);
    return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class WatchdogTimeline : public ControlDevice, public ::testing::WithParamInterface<timeline_case_t> {};

// The watchdog starts at 0, ticks at 100, 200 ... ms; a message at the
// same time as a tick comes first.
TEST_P(WatchdogTimeline, StopsOnTheFifthSilentTick)
{
    const timeline_case_t& c = GetParam();
    init(202);
    watchdog_start_at(0);
    std::vector<int> stops;
    size_t next = 0;
    for (int tick = 1; tick * 100 <= c.end_ms; tick++) {
        while (next < c.messages_ms.size() && c.messages_ms[next] <= tick * 100) {
            message_at(c.messages_ms[next]);
            next++;
        }
        mark();
        watchdog_tick_at(tick * 100);
        // the 0202 stop writes neutral on pin 21 first
        std::vector<pin_write_t> w = writes();
        if (!w.empty() && w.front() == pwm(21, 75))
            stops.push_back(tick);
        EXPECT_LE(count(), 5);
    }
    EXPECT_EQ(stops, c.stop_ticks);
}

const timeline_case_t kTimelines[] = {
    {"NoMessageEver", {}, 10000, {5}},
    {"Every350ms", every(0, 10000, 350), 10000, {}},
    // the tick at the message's own time counts 1: the stop comes 400 ms later
    {"One600msGap", concat(every(0, 1000, 200), every(1600, 3000, 200)), 3000, {14}},
    {"MessagesBetweenTicks", concat(every(50, 450, 200), every(1050, 1250, 200)), 3000, {9, 17}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogTimeline, ::testing::ValuesIn(kTimelines),
                         [](const auto& info) { return std::string(info.param.name); });

// Ticks at the times given, the driver's command at command_ms: a tick woken
// late brings the next ones closer, yet the stop never comes sooner than
// four periods after the command; and however few ticks a stalled board
// gave, the first one half a second after the command stops.
struct late_tick_case_t {
    const char* name;
    int command_ms;
    std::vector<int> ticks_ms;
    int stop_ms;  // the tick that stops, -1 for none
};

void PrintTo(const late_tick_case_t& c, std::ostream* os) { *os << c.name; }

class WatchdogLateTick : public ControlDevice, public ::testing::WithParamInterface<late_tick_case_t> {};

TEST_P(WatchdogLateTick, StopsNoSoonerThanFourPeriodsAfterTheCommand)
{
    const late_tick_case_t& c = GetParam();
    init(202);
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        g_devcontrol_exit_count = 0;
        g_devcontrol_alive_ms = c.command_ms;
    }
    std::vector<int> stops;
    for (int t : c.ticks_ms) {
        mark();
        watchdog_tick_at(t);
        std::vector<pin_write_t> w = writes();
        if (!w.empty() && w.front() == pwm(21, 75))
            stops.push_back(t);
    }
    EXPECT_EQ(stops, c.stop_ms < 0 ? std::vector<int>{} : std::vector<int>{c.stop_ms});
    EXPECT_EQ(count(), 5);
}

const late_tick_case_t kLateTicks[] = {
    {"OnTime", 1050, {1100, 1200, 1300, 1400, 1500, 1600, 1700}, 1500},
    {"CommandAtATick", 1100, {1100, 1200, 1300, 1400, 1500, 1600}, 1500},
    // the tick due at 1000 woke at 1070, just after the command
    {"FirstTickLate", 1069, {1070, 1100, 1200, 1300, 1400, 1500, 1600}, 1500},
    {"TwoLateTicks", 1010, {1090, 1190, 1200, 1300, 1400, 1500}, 1500},
    {"StalledPass", 1050, {1550, 1650, 1750}, 1550},
    {"StallAfterTwoTicks", 1050, {1100, 1200, 1560, 1600, 1700, 1800}, 1560},
    {"JustShortOfHalfASecond", 1050, {1549, 1550, 1650}, 1550},
};

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogLateTick, ::testing::ValuesIn(kLateTicks),
                         [](const auto& info) { return std::string(info.param.name); });

// A sequence runs without commands: the count stays where it was. Once
// automatic mode ends, the silence since the driver's last command is long
// over, so the first tick stops, once.
TEST_F(ControlDevice, AutomaticModeFreezesTheCount)
{
    init(202);
    message_at(0);
    for (int t = 100; t <= 300; t += 100)
        watchdog_tick_at(t);
    for (int i = 0; i < 500; i++)  // ten seconds of 20 ms sequence ticks
        watchdog_pass(true);
    EXPECT_EQ(count(), 3);
    EXPECT_TRUE(writes().empty());
    watchdog_tick_at(10400);
    EXPECT_EQ(count(), 5);
    ASSERT_FALSE(writes().empty());
    EXPECT_EQ(writes().front(), pwm(21, 75));
    mark();
    watchdog_tick_at(10500);
    watchdog_tick_at(10600);
    EXPECT_TRUE(writes().empty());
}

TEST_F(ControlDevice, UnknownTypeLogsTheStopErrorOncePerSilence)
{
    for (int i = 0; i < 12; i++)
        watchdog_tick();
    message();
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    EXPECT_EQ(log.count("Error: Device gpio stop is low ID 0 not found!"), 2);
}

// Pin 6 of the heavy tank on the watchdog's clock: lit at the first pass
// and by each command the tank carried out (one that moves nothing too),
// dark once 20 s have passed since, and written dark on every later pass,
// however the passes come.
TEST_F(ControlDevice, Tank0204LampKeepsTwentySecondsOfTheClock)
{
    init(204);
    std::map<int64_t, std::vector<int>> pin6;  // pass time -> values written
    auto pass = [&](int64_t t) {
        mark();
        watchdog_tick_at(t);
        for (const pin_write_t& w : writes())
            if (w.op == "digitalWrite" && w.pin == 6)
                pin6[t].push_back(w.value);
    };
    // a command the tank carried out at t, as the dispatcher keeps it
    auto command_at = [](int64_t t) {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        g_devcontrol_command_ms = t;
    };
    const int64_t t0 = 1000000;
    for (int64_t t = t0; t <= t0 + 20100; t += 100)
        pass(t);
    EXPECT_EQ(pin6, (std::map<int64_t, std::vector<int>>{{t0, {1}}, {t0 + 20000, {0}}, {t0 + 20100, {0}}}));
    // the first pin command started the turret task once
    EXPECT_EQ(log.count("线程函数:204"), 1);
    EXPECT_EQ(log.count("device_gpio_control_threadpoll_init start"), 1);

    // a command at 25,050; passes late and irregular: dark at the first
    // pass at or after 45,050
    pin6.clear();
    command_at(t0 + 25050);
    for (int64_t t : {t0 + 25100, t0 + 30000, t0 + 45000, t0 + 45049, t0 + 45050, t0 + 47000})
        pass(t);
    EXPECT_EQ(pin6, (std::map<int64_t, std::vector<int>>{{t0 + 25100, {1}}, {t0 + 45050, {0}}, {t0 + 47000, {0}}}));

    // a command whose first pass comes after its 20 s lights nothing
    pin6.clear();
    command_at(t0 + 50000);
    pass(t0 + 71000);
    EXPECT_EQ(pin6, (std::map<int64_t, std::vector<int>>{{t0 + 71000, {0}}}));
}

TEST_F(ControlDevice, FastTickCounterSaturates)
{
    g_verify_count.store(19990);
    for (int i = 0; i < 30; i++)
        fast_tick_pass();
    EXPECT_EQ(g_verify_count.load(), 20000);
}

TEST_F(ControlDevice, FastReadStopsTheExcavatorArm)
{
    init(103);
    device_fast_read();
    EXPECT_TRUE(writes().empty());
    gpio_sim::set_input(18, 0);
    device_fast_read();
    EXPECT_EQ(writes(), std::vector<pin_write_t>{dw(7, 0)});

    init(104);  // other types read nothing
    gpio_sim::set_input(18, 0);
    device_fast_read();
    EXPECT_TRUE(writes().empty());
}

TEST_F(ControlDevice, SteeringThreadEndsWithoutAWheelRow)
{
    g_device_type.store(202);
    thread_steering_control(nullptr);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "steering_pthread"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "当前设备无方向盘控制，线程退出"));

    control_threads_reset_for_test();
    g_device_type.store(107);
    EXPECT_TRUE(steering_control_process());
    EXPECT_TRUE(steering_control_process());
}

TEST_F(ControlDevice, ShutdownStopHoldsTheOutputs)
{
    init(202);
    pwm_ctrl_t forward{0, 1, 150};
    device_walk_control(202, &forward);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 89);

    device_shutdown_stop();
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);
    EXPECT_EQ(gpio_sim::pin(27).soft_value, 0);

    // commands after the stop move nothing
    mark();
    device_walk_control(202, &forward);
    device_gpio_control(202, 6, 1);
    watchdog_tick();
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);
    for (const pin_write_t& w : writes())
        EXPECT_TRUE(w.value == 75 || w.value == 0) << w.op << " " << w.pin << " " << w.value;
}

// Drive commands from several threads while the process stops: once the
// stop has run, no output leaves its stop value.
TEST_F(ControlDevice, ShutdownStopRacesWithDriveCommands)
{
    init(202);
    std::atomic<bool> run{true};
    std::vector<std::thread> drivers;
    for (int i = 0; i < 3; i++)
        drivers.emplace_back([&, i] {
            pwm_ctrl_t cmd{0, 1 + i % 2, 150};
            while (run.load())
                device_walk_control(202, &cmd);
        });
    ASSERT_TRUE(eventually([] { return gpio_sim::pin(2).pwm_value != 75; }));
    device_shutdown_stop();
    mark();
    for (int i = 0; i < 50; i++)
        std::this_thread::yield();
    run.store(false);
    for (std::thread& t : drivers)
        t.join();
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);
}

}  // namespace

namespace {

// The watchdog's sign of life as device control answers it: a command of
// the driver through the dispatcher, on a device of the type, resets the
// count only when the type carried it out and it set something moving (a
// drive, wheel or stick with a moving value; a pin switched on whose
// output moves something). A stop, val 0, a centred axis or stick, a lamp
// are carried out and reset nothing. Rows for each of the 21 types.
struct life_case_t {
    const char* name;
    int type;
    std::string message;
    bool resets;
};

void PrintTo(const life_case_t& c, std::ostream* os) { *os << c.name; }

std::string drive3(int mode, int val)
{
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) +
           R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

std::string pin4(int pin, int val)
{
    return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
           R"(,"val":)" + std::to_string(val) + "}}}";
}

std::string wheel6(int mode, int val)
{
    return R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) +
           R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

std::string stick7(const std::string& x)
{
    return R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":)" + x + R"(,"y":0,"r":1}}})";
}

class WatchdogSignOfLife : public ControlDevice, public ::testing::WithParamInterface<life_case_t> {
protected:
    void SetUp() override
    {
        ControlDevice::SetUp();
        // the slots as the program fills them
        mqtt_handlers_t& h = mqtt_handlers();
        h = mqtt_handlers_t{};
        h.device_walk_control = device_walk_control;
        h.device_pin_message = device_pin_message;
        h.steering_mqtt_recv = steering_mqtt_recv;
        h.ptz_driver_set_joystick_json = ptz_driver_set_joystick_json;
        h.set_self_control_index = set_self_control_index;
        VERIFIED_MODE.store(0);
    }
    void TearDown() override
    {
        mqtt_handlers() = mqtt_handlers_t{};
        ControlDevice::TearDown();
    }
};

TEST_P(WatchdogSignOfLife, OnlyWhatTheTypeSetsMovingResetsTheCount)
{
    const life_case_t& c = GetParam();
    init(c.type);
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        g_devcontrol_exit_count = 4;
    }
    json_ptr doc(cJSON_Parse(c.message.c_str()));
    ASSERT_NE(doc.get(), nullptr) << c.message;
    device_message_receive(doc.get());
    EXPECT_EQ(count(), c.resets ? 0 : 4) << c.message;
}

const life_case_t kLifeCases[] = {
    // drive (3): a moving value of a mode the row takes; its stops and
    // centres reset nothing
    {"Car0101Forward", 101, drive3(1, 150), true},
    {"Car0101Slow", 101, drive3(1, 49), false},
    {"Car0101Left", 101, drive3(3, 100), true},
    {"Car0101Centres", 101, drive3(3, 0), false},
    {"Car0101Mode9", 101, drive3(9, 150), false},
    {"Car0102Forward", 102, drive3(1, 150), true},
    {"Car0102Stops", 102, drive3(1, 0), false},
    {"Car0102Slow", 102, drive3(2, 30), false},
    {"Car0102Centres", 102, drive3(4, 44), false},
    {"Car0102Mode9", 102, drive3(9, 150), false},
    {"Car0103Lowers", 103, drive3(2, 100), true},
    {"Car0103Slow", 103, drive3(1, 49), false},
    {"Car0104Forward", 104, drive3(1, 150), true},
    {"Car0104Centres", 104, drive3(3, 0), false},
    {"Car0105Forward", 105, drive3(1, 150), true},
    {"Car0105Closes", 105, drive3(1, 30), false},
    {"Car0105Centres", 105, drive3(3, 0), false},
    {"Car0105Mode9", 105, drive3(9, 150), false},
    {"Car0106Forward", 106, drive3(1, 150), true},
    {"Car0106MotorOff", 106, drive3(1, 0), false},
    {"Car0106Centres", 106, drive3(3, 41), false},
    {"Car0106Mode9", 106, drive3(9, 150), false},
    {"Car0107Forward", 107, drive3(1, 150), true},
    {"Car0107Brakes", 107, drive3(1, 30), false},
    {"Car0107ReleasesReverse", 107, drive3(2, 0), false},
    {"Car0107Right", 107, drive3(4, 70), true},
    {"Car0107Centres", 107, drive3(3, 0), false},
    {"Car0107Mode9", 107, drive3(9, 150), false},
    {"Tank0202Forward", 202, drive3(1, 150), true},
    {"Tank0202ReleasesForward", 202, drive3(1, 0), false},
    {"Tank0202Centres", 202, drive3(3, 0), false},
    {"Tank0202Mode9", 202, drive3(9, 150), false},
    {"Tank0202Mode5", 202, drive3(5, 0), false},
    {"Tank0202Mode0", 202, drive3(0, 0), false},
    {"Tank0203Forward", 203, drive3(1, 100), true},
    {"Tank0203Centres", 203, drive3(4, 0), false},
    {"Tank0204Left", 204, drive3(3, 100), true},
    {"Tank0204ReleasesBack", 204, drive3(2, 0), false},
    {"Tank0206Forward", 206, drive3(1, 150), true},
    {"Tank0206Centres", 206, drive3(3, 0), false},
    {"Tank0207Back", 207, drive3(2, 80), true},
    {"Tank0207ReleasesForward", 207, drive3(1, 0), false},
    {"Ship0301Right", 301, drive3(4, 100), true},
    {"Ship0301Centres", 301, drive3(4, 0), false},
    {"Ship0302Forward", 302, drive3(1, 150), true},
    {"Ship0302ReleasesForward", 302, drive3(1, 0), false},
    {"Ship0302Mode9", 302, drive3(9, 150), false},
    {"Ptz0401TiltsUp", 401, drive3(1, 100), true},
    {"Ptz0401HoldsOnVal0", 401, drive3(9, 0), false},
    {"Ptz0401Mode9", 401, drive3(9, 100), false},
    {"Ptz0404Pans", 404, drive3(3, 100), true},
    {"Ptz0405Pans", 405, drive3(4, 100), true},
    {"Ptz0406Holds", 406, drive3(2, 0), false},
    {"Gps0403HasNoDriveRow", 403, drive3(1, 150), false},
    {"Dog0501HasNoDriveRow", 501, drive3(1, 150), false},
    {"Arm0502Forward", 502, drive3(1, 100), true},
    {"Arm0502Servo", 502, drive3(21, 1500), true},
    {"Arm0502ServoStop", 502, drive3(22, 0), false},
    {"Arm0502ChassisStop", 502, drive3(1, 0), false},
    {"Arm0502StopsAll", 502, drive3(10, 0), false},
    {"Arm0502ServoOutOfRange", 502, drive3(21, 100), false},
    {"Arm0502NegativeChassis", 502, drive3(1, -1), false},
    {"UnknownType", 0, drive3(1, 150), false},
    // pin (4): switched on, a pin whose output moves something; off, or the
    // lamp and the outputs no stop switches off, reset nothing
    {"Car0101Pin24On", 101, pin4(24, 1), true},
    {"Car0101LampOn", 101, pin4(6, 1), false},
    {"Car0101Pin16On", 101, pin4(16, 1), false},
    {"Car0102Pin27Sequence", 102, pin4(27, 1), true},
    {"Car0102Pin5On", 102, pin4(5, 1), true},
    {"Car0102LampOn", 102, pin4(6, 1), false},
    {"Car0103VirtualPin253", 103, pin4(253, 1), true},
    {"Car0103VirtualPin253Off", 103, pin4(253, 0), false},
    {"Car0104RemappedPin24", 104, pin4(24, 1), true},
    {"Car0104Pin20On", 104, pin4(20, 1), false},
    {"Car0105Pin27On", 105, pin4(27, 1), true},
    {"Car0105LampOn", 105, pin4(6, 1), false},
    {"Car0106BridgeOn", 106, pin4(5, 1), true},
    {"Car0106BridgeOff", 106, pin4(5, 0), false},
    {"Car0107Pin23On", 107, pin4(23, 1), true},
    {"Car0107LampOn", 107, pin4(6, 1), false},
    {"Tank0202Fires", 202, pin4(27, 1), true},
    {"Tank0202Turret", 202, pin4(5, 1), true},
    {"Tank0202TurretOff", 202, pin4(5, 0), false},
    {"Tank0202LampOn", 202, pin4(6, 1), false},
    {"Tank0202PlainOutputOff", 202, pin4(6, 0), false},
    {"Tank0202Pin99", 202, pin4(99, 1), false},
    {"Tank0202Pin0", 202, pin4(0, 1), false},
    {"Tank0202NegativeValue", 202, pin4(5, -1), false},
    {"Tank0203Fires", 203, pin4(27, 1), true},
    {"Tank0204Fires", 204, pin4(27, 1), true},
    {"Tank0204LampOn", 204, pin4(6, 1), false},
    {"Tank0206Sprays", 206, pin4(27, 1), true},
    {"Tank0206LampOn", 206, pin4(6, 1), false},
    {"Tank0207Fires", 207, pin4(27, 1), true},
    {"Ship0301Pin27On", 301, pin4(27, 1), true},
    {"Ship0301LampOn", 301, pin4(6, 1), false},
    {"Ship0302Pin24On", 302, pin4(24, 1), true},
    {"Ptz0401Pin27On23", 401, pin4(27, 1), true},
    {"Ptz0401LampOn", 401, pin4(6, 1), false},
    {"Ptz0401Pin99", 401, pin4(99, 1), false},
    {"Ptz0404Pin10On", 404, pin4(10, 1), true},
    {"Ptz0405Pin27On", 405, pin4(27, 1), true},
    {"Ptz0406Pin22On", 406, pin4(22, 1), false},
    {"Dog0501Pin5", 501, pin4(5, 1), true},
    {"Dog0501Pin5Off", 501, pin4(5, 0), false},
    {"Dog0501LampOn", 501, pin4(6, 1), false},
    {"Arm0502JogPin9", 502, pin4(9, 1), true},
    {"Arm0502JogPin9Off", 502, pin4(9, 0), false},
    {"Arm0502LampOn", 502, pin4(6, 1), false},
    {"Arm0502Pin99", 502, pin4(99, 1), false},
    {"Gps0403HasNoPinRow", 403, pin4(5, 1), false},
    // steering wheel (6): only a type with a wheel row, for its modes, with
    // a moving value
    {"Car0102Wheel", 102, wheel6(1, 140), true},
    {"Car0102WheelSlow", 102, wheel6(1, 49), false},
    {"Car0102WheelCentres", 102, wheel6(3, 0), false},
    {"Car0102WheelMode9", 102, wheel6(9, 140), false},
    {"Car0107Wheel", 107, wheel6(2, 200), true},
    {"Car0107WheelLeft", 107, wheel6(3, 100), true},
    {"Car0107WheelStops", 107, wheel6(2, 0), false},
    {"Car0107WheelMode9", 107, wheel6(9, 140), false},
    {"Ship0302Wheel", 302, wheel6(1, 150), true},
    {"Ship0302WheelReleases", 302, wheel6(3, 0), false},
    {"Tank0202Wheel", 202, wheel6(1, 0), false},
    {"Car0101Wheel", 101, wheel6(3, 100), false},
    // stick (7): only a pan-tilt head whose driver took a deflected stick
    {"Ptz0401Stick", 401, stick7("0.3"), true},
    {"Ptz0401CentredStick", 401, stick7("0"), false},
    {"Ptz0401StickInTheDeadZone", 401, stick7("0.01"), false},
    {"Ptz0406Stick", 406, stick7("-0.5"), true},
    {"Ptz0401StickBeyondAFloat", 401, stick7("1e39"), false},
    {"Ptz0401StickNotAFloat", 401, stick7(R"("0.5abc")"), false},
    {"Tank0202CentredStick", 202, stick7("0"), false},
    {"Car0101Stick", 101, stick7("0.3"), false},
};

INSTANTIATE_TEST_SUITE_P(Commands, WatchdogSignOfLife, ::testing::ValuesIn(kLifeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
