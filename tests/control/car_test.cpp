// The cars and boats that turn a phone command straight into outputs:
// 0101, 0103, 0104, 0106, the phone path of 0102, 0301 and the phone path
// of 0302. Each case: commands in, the last command's writes out.
#include <climits>

#include "control_fixture.h"

namespace {

// One table-driven case: the device is set up, the steps are run in order, and only the output
// writes of the final step are compared. The comparison is exact in op, pin, value and order. An
// empty `last` means the final step must write nothing at all.
struct phone_case_t {
    const char* name;
    int device;
    std::vector<drive_step_t> steps;
    std::vector<pin_write_t> last;  // the writes of the last step, in order
};

// Lets gtest print the case name, rather than the raw bytes of the struct, when a case fails.
void PrintTo(const phone_case_t& c, std::ostream* os) { *os << c.name; }

// ControlDevice's SetUp resets the sim GPIO and all control state and turns the model threads off,
// so each case starts from the start-up state.
class PhoneDrive : public ControlDevice, public ::testing::WithParamInterface<phone_case_t> {};

TEST_P(PhoneDrive, WritesTheOutputs)
{
    const phone_case_t& c = GetParam();
    // init marks the history after device_init, so the set-up's own writes never reach the
    // comparison.
    init(c.device);
    // drive re-marks the history before every step, so writes() afterwards holds only the last
    // step's writes. A kWatchdogStop step is five watchdog_tick calls rather than a command.
    drive(c.device, c.steps);
    // Compares whole vectors element by element; a failure prints each write through the fixture's
    // PrintTo for pin_write_t.
    EXPECT_EQ(writes(), c.last);
}

// pin_all_default of the cars' output list (16, 20 and 22 stay)
const std::vector<pin_write_t> kCarPinsLow = {dw(5, 0),  dw(6, 0),  dw(7, 0),  dw(10, 0), dw(23, 0),
                                              dw(24, 0), dw(25, 0), dw(26, 0), dw(27, 0)};

// Takes the left list by value and appends the right one, so shared expectations such as
// kCarPinsLow stay unchanged. Expected sequences are built by chaining, e.g. off(5) + on(7, 60)
// gives four writes in that order.
std::vector<pin_write_t> operator+(std::vector<pin_write_t> a, const std::vector<pin_write_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 0106's channels: on is level then duty, off is duty 0 then level 0
std::vector<pin_write_t> on(int pin, int duty) { return {dw(pin, 1), soft(pin, duty)}; }
// Writes in the reverse order of on(): duty 0 first, then the level low. Because the comparison is
// ordered, a model that drops the level first fails these cases.
std::vector<pin_write_t> off(int pin) { return {soft(pin, 0), dw(pin, 0)}; }

// 0302's rows
const std::vector<pin_write_t> kRowStop = {dw(18, 0), soft(14, 0), soft(12, 0), soft(20, 0), soft(11, 0)};
// 29 is the soft range the 0302 set-up gives pins 11 to 20, as Ship0302SetsUpItsBridgeChannels
// checks. Here 12 and 20 are driven at that full value and 14 and 11 at 1.
const std::vector<pin_write_t> kRowFwd = {soft(12, 29), soft(14, 1), soft(20, 29), soft(11, 1)};
// Same as forward for 12 and 14, with 20 and 11 at 0: one side runs and the other stops.
const std::vector<pin_write_t> kRowRight = {soft(12, 29), soft(14, 1), soft(20, 0), soft(11, 0)};
// Starts with 20 and 11, then 14 and 12; the writes are compared in that order.
const std::vector<pin_write_t> kRowBackLeft = {soft(20, 0), soft(11, 20), soft(14, 0), soft(12, 0)};

// Each band row is traced through a few values. For 0101 forward, 49 stays at the neutral 75, 50
// gives 70, 80 gives 68, 200 gives 56, and both 300 and INT_MAX stop at the limit 55.
const phone_case_t kCases[] = {
    // 0101: forward and back bands on 21, steering on 2
    {"Forward49IsNeutral0101", 101, {{0, 1, 49}}, {pwm(21, 75)}},
    {"Forward50_0101", 101, {{0, 1, 50}}, {pwm(21, 70)}},
    {"Forward80_0101", 101, {{0, 1, 80}}, {pwm(21, 68)}},
    {"Forward200_0101", 101, {{0, 1, 200}}, {pwm(21, 56)}},
    {"Forward300StopsAtItsLimit0101", 101, {{0, 1, 300}}, {pwm(21, 55)}},
    {"ForwardHugeDoesNotOverflow0101", 101, {{0, 1, INT_MAX}}, {pwm(21, 55)}},
    {"Back50_0101", 101, {{0, 2, 50}}, {pwm(21, 78)}},
    {"Back200_0101", 101, {{0, 2, 200}}, {pwm(21, 92)}},
    {"Left44IsCentre0101", 101, {{0, 3, 44}}, {pwm(2, 75)}},
    {"Left45_0101", 101, {{0, 3, 45}}, {pwm(2, 86)}},
    {"Left69_0101", 101, {{0, 3, 69}}, {pwm(2, 99)}},
    {"Left70JumpsTo100_0101", 101, {{0, 3, 70}}, {pwm(2, 100)}},
    {"Right45_0101", 101, {{0, 4, 45}}, {pwm(2, 66)}},
    {"Right69_0101", 101, {{0, 4, 69}}, {pwm(2, 53)}},
    {"Right70JumpsTo44_0101", 101, {{0, 4, 70}}, {pwm(2, 44)}},
    {"OtherModeDoesNothing0101", 101, {{0, 5, 150}}, {}},
    {"WatchdogStop0101", 101, {{0, 1, 150}, kWatchdogStop}, std::vector<pin_write_t>{pwm(21, 75), pwm(2, 75)} + kCarPinsLow},

    // 0103: drive on 2, turning on 21 with the band of the last direction
    {"Forward100_0103", 103, {{0, 1, 100}}, {pwm(2, 84)}},
    {"Back100_0103", 103, {{0, 2, 100}}, {pwm(2, 66)}},
    {"LeftAfterForward0103", 103, {{0, 1, 100}, {0, 3, 100}}, {pwm(21, 66)}},
    {"LeftAfterBack0103", 103, {{0, 2, 100}, {0, 3, 100}}, {pwm(21, 84)}},
    {"RightAfterBack0103", 103, {{0, 2, 100}, {0, 4, 100}}, {pwm(21, 66)}},
    {"BackWith0IsNeutral0103", 103, {{0, 2, 100}, {0, 2, 0}}, {pwm(2, 75)}},
    // back with 0 counts as forward for the turn bands
    {"LeftAfterBack0_0103", 103, {{0, 2, 100}, {0, 2, 0}, {0, 3, 100}}, {pwm(21, 66)}},

    // 0104: bands shifted by 10; steering is on or off
    {"Left1_0104", 104, {{0, 3, 1}}, {pwm(2, 60)}},
    {"Left0IsCentre0104", 104, {{0, 3, 0}}, {pwm(2, 75)}},
    {"RightNegative0104", 104, {{0, 4, -5}}, {pwm(2, 90)}},
    {"Forward39IsNeutral0104", 104, {{0, 1, 39}}, {pwm(21, 75)}},
    {"Forward40_0104", 104, {{0, 1, 40}}, {pwm(21, 65)}},
    {"Forward51_0104", 104, {{0, 1, 51}}, {pwm(21, 63)}},
    {"Forward70_0104", 104, {{0, 1, 70}}, {pwm(21, 62)}},
    {"Forward200StopsAtItsLimit0104", 104, {{0, 1, 200}}, {pwm(21, 55)}},
    {"Back40_0104", 104, {{0, 2, 40}}, {pwm(21, 85)}},
    {"Back61_0104", 104, {{0, 2, 61}}, {pwm(21, 87)}},
    {"Back200StopsAtItsLimit0104", 104, {{0, 2, 200}}, {pwm(21, 95)}},

    // 0106: one bridge input off before the other on
    {"Forward200_0106", 106, {{0, 1, 200}}, off(5) + on(7, 60)},
    {"Forward51_0106", 106, {{0, 1, 51}}, off(5) + on(7, 20)},
    {"Forward199_0106", 106, {{0, 1, 199}}, off(5) + on(7, 59)},
    {"Back100_0106", 106, {{0, 2, 100}}, off(7) + on(5, 33)},
    {"Forward50IsMotorOff0106", 106, {{0, 1, 50}}, off(7) + off(5)},
    {"ForwardNegativeIsMotorOff0106", 106, {{0, 1, -1}}, off(7) + off(5)},
    {"ReverseWhileForward0106", 106, {{0, 1, 200}, {0, 2, 200}}, off(7) + on(5, 60)},
    // the servo count of 90 degrees is the neutral 75
    {"Left42_0106", 106, {{0, 3, 42}}, off(26) + on(24, 60) + std::vector<pin_write_t>{pwm(2, 75)}},
    {"Left100Uses62_0106", 106, {{0, 3, 100}}, off(26) + on(24, 60) + std::vector<pin_write_t>{pwm(2, 97)}},
    {"Right43_0106", 106, {{0, 4, 43}}, off(24) + on(26, 60) + std::vector<pin_write_t>{pwm(2, 73)}},
    {"Right100_0106", 106, {{0, 4, 100}}, off(24) + on(26, 60) + std::vector<pin_write_t>{pwm(2, 52)}},
    {"Left41Centres0106", 106, {{0, 3, 41}}, off(24) + off(26) + std::vector<pin_write_t>{pwm(2, 75)}},
    {"OtherModeDoesNothing0106", 106, {{0, 7, 150}}, {}},
    {"WatchdogStop0106", 106, {{0, 1, 150}, kWatchdogStop},
     off(7) + off(5) + off(24) + off(26) +
         std::vector<pin_write_t>{pwm(2, 75), soft(5, 0), soft(7, 0), soft(24, 0), soft(26, 0)}},

    // 0102 from the phone: direction pin 26, then the band on 21
    {"Forward30IsStopped0102", 102, {{0, 1, 30}}, {dw(26, 1), pwm(21, 1000)}},
    {"Forward0_0102", 102, {{0, 1, 0}}, {dw(26, 1), dw(26, 0), pwm(21, 0)}},
    {"Forward55_0102", 102, {{0, 1, 55}}, {dw(26, 1), pwm(21, 450)}},
    {"Forward195IsFull0102", 102, {{0, 1, 195}}, {dw(26, 1), pwm(21, 0)}},
    {"Forward250CountsAs200_0102", 102, {{0, 1, 250}}, {dw(26, 1), pwm(21, 0)}},
    {"Back200_0102", 102, {{0, 2, 200}}, {dw(26, 0), pwm(21, 600)}},
    {"Back30IsStopped0102", 102, {{0, 2, 30}}, {dw(26, 0), pwm(21, 0)}},
    // the stale 1000 of the forward stop would be full reverse
    {"Back201AfterForward30CountsAs200_0102", 102, {{0, 1, 30}, {0, 2, 201}}, {dw(26, 0), pwm(21, 600)}},
    {"Left45_0102", 102, {{0, 3, 45}}, {pwm(2, 81)}},
    {"Left70_0102", 102, {{0, 3, 70}}, {pwm(2, 100)}},
    {"Right45_0102", 102, {{0, 4, 45}}, {pwm(2, 68)}},
    {"Right70_0102", 102, {{0, 4, 70}}, {pwm(2, 50)}},
    // 5 and 7 belong to the pin-27 sequence: the stop leaves them alone
    {"WatchdogStop0102", 102, {{0, 1, 150}, kWatchdogStop},
     {pwm(21, 0), pwm(2, 75), dw(6, 0), dw(10, 0), dw(23, 0), dw(24, 0), dw(25, 0), dw(26, 0), dw(27, 0)}},

    // 0301: grade from the type, outer motor g + sv + 10, inner g + 15
    {"Forward100_0301", 301, {{0, 1, 100}}, {pwm(21, 89), pwm(2, 67)}},
    {"ForwardThenLeftGrade50_0301", 301, {{0, 1, 100}, {5, 3, 60}}, {pwm(2, 65), pwm(21, 86)}},
    {"RightGrade10FromRest0301", 301, {{2, 4, 30}}, {pwm(2, 75), pwm(21, 85)}},
    {"BackReleasedThenLeft0301", 301, {{0, 1, 100}, {0, 2, 0}, {0, 3, 60}}, {pwm(2, 66), pwm(21, 75)}},
    {"Back100_0301", 301, {{0, 2, 100}}, {pwm(21, 67), pwm(2, 84)}},
    {"BackRight0301", 301, {{0, 2, 100}, {3, 4, 60}}, {pwm(21, 68), pwm(2, 75)}},
    {"ForwardThenRight0301", 301, {{0, 1, 100}, {0, 4, 60}}, {pwm(2, 71), pwm(21, 90)}},
    {"BackThenLeft0301", 301, {{0, 2, 100}, {0, 3, 60}}, {pwm(21, 71), pwm(2, 85)}},
    {"HugeTurnDoesNotOverflow0301", 301, {{0, 3, INT_MAX}}, {pwm(2, 55), pwm(21, 75)}},
    {"WatchdogStop0301", 301, {{0, 1, 100}, kWatchdogStop},
     {pwm(21, 75), pwm(2, 75), dw(6, 0), dw(23, 0), soft(5, 0), soft(7, 0), soft(24, 0), soft(26, 0), soft(27, 0)}},
    // a stop forgets the axes: releasing the turn after it moves nothing
    {"ReleaseAfterStopStaysAtRest0301", 301, {{0, 1, 100}, kWatchdogStop, {0, 4, 0}}, {pwm(21, 75), pwm(2, 75)}},

    // 0302 from the phone: only the direction matters
    {"Forward0302", 302, {{0, 1, 100}}, std::vector<pin_write_t>{dw(18, 1)} + kRowFwd},
    {"ForwardThenRight0302", 302, {{0, 1, 5}, {0, 4, 100}},
     std::vector<pin_write_t>{dw(18, 1), soft(12, 29), soft(14, 1), soft(20, 0), soft(11, 0)}},
    {"BackThenLeft0302", 302, {{0, 2, 100}, {0, 3, 100}}, std::vector<pin_write_t>{dw(18, 1)} + kRowBackLeft},
    {"ForwardReleasedWithRightHeld0302", 302, {{0, 1, 100}, {0, 4, 100}, {0, 1, 0}}, kRowRight},
    {"AllReleased0302", 302, {{0, 1, 100}, {0, 1, 0}}, kRowStop},
    {"WatchdogStop0302", 302, {{0, 1, 100}, kWatchdogStop},
     {pwm(21, 0), pwm(2, 0), soft(11, 0), soft(12, 0), soft(14, 0), soft(17, 0), soft(20, 0), dw(6, 0), dw(23, 0),
      soft(5, 0), soft(7, 0), soft(24, 0), soft(26, 0), soft(27, 0)}},
    // the stop forgets the forward direction: a released turn stays stopped
    {"ReleaseAfterStopStaysAtRest0302", 302, {{0, 1, 100}, kWatchdogStop, {0, 3, 0}}, kRowStop},
};

// The generator names each instance after the case, so names must use only letters, digits and
// underscores, as gtest requires. That is why they read like Forward50_0101.
INSTANTIATE_TEST_SUITE_P(Cases, PhoneDrive, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A case of the set-up check: `stop` holds the writes expected at the very end of device_init.
struct setup_case_t {
    const char* name;
    int device;
    std::vector<pin_write_t> stop;  // the writes of the set-up's stop, in order
};

// Prints the case name when a set-up case fails.
void PrintTo(const setup_case_t& c, std::ostream* os) { *os << c.name; }

class SetUpStop : public ControlDevice, public ::testing::WithParamInterface<setup_case_t> {};

TEST_P(SetUpStop, EndsInTheStoppedState)
{
    const setup_case_t& c = GetParam();
    // Marks before device_init, unlike init(), so writes() holds every output write of the set-up.
    mark();
    device_init(c.device);
    std::vector<pin_write_t> w = writes();
    // Must hold before the slice below; otherwise w.end() - c.stop.size() would point before the
    // start of w.
    ASSERT_GE(w.size(), c.stop.size());
    // Only the trailing stop.size() writes are compared. Earlier set-up writes, such as the pins
    // going low, may vary without failing the case.
    EXPECT_EQ(std::vector<pin_write_t>(w.end() - c.stop.size(), w.end()), c.stop);
}

// 0107 appears here but not among the phone cases. 0106's stop uses the same off() order as its
// drive cases, and 0302 ends with its five bridge channels at 0 after both hardware PWM pins.
const setup_case_t kSetUps[] = {
    {"Car0101", 101, {pwm(21, 75), pwm(2, 75)}},
    {"Car0102", 102, {pwm(21, 0), pwm(2, 75)}},
    {"Car0103", 103, {pwm(21, 75), pwm(2, 75)}},
    {"Car0104", 104, {pwm(21, 75), pwm(2, 75)}},
    {"Car0106", 106, off(7) + off(5) + off(24) + off(26) + std::vector<pin_write_t>{pwm(2, 75)}},
    {"Car0107", 107, {pwm(21, 75), pwm(2, 75)}},
    {"Ship0301", 301, {pwm(21, 75), pwm(2, 75)}},
    {"Ship0302", 302, {pwm(21, 0), pwm(2, 0), soft(11, 0), soft(12, 0), soft(14, 0), soft(17, 0), soft(20, 0)}},
};

// Same naming scheme as the phone cases: each instance is named after its type.
INSTANTIATE_TEST_SUITE_P(Types, SetUpStop, ::testing::ValuesIn(kSetUps),
                         [](const auto& info) { return std::string(info.param.name); });

// 0106 has no plain outputs in its row, so its hardware PWM is set up by the model itself, on pin
// 2 only.
TEST_F(ControlDevice, Car0106SetsUpOnlyPwmPin2)
{
    device_init(106);
    // An empty history for pwmSetClock on 21 shows that the clock was never set for that pin.
    EXPECT_TRUE(gpio_sim::history("pwmSetClock", 21).empty());
    gpio_sim::PinState p2 = gpio_sim::pin(2);
    EXPECT_EQ(p2.mode, PWM_OUTPUT);
    // 480 and 1000 are the clock and range the device table uses for hardware PWM on 21 and 2.
    EXPECT_EQ(p2.pwm_clock, 480);
    EXPECT_EQ(p2.pwm_range, 1000u);
    // The set-up leaves the servo at the neutral count 75, matching the final pwm(2, 75) of the
    // 0106 stop.
    EXPECT_EQ(p2.pwm_value, 75);
}

TEST_F(ControlDevice, Ship0302SetsUpItsBridgeChannels)
{
    device_init(302);
    // The streamed pin number names the failing channel in the message.
    for (int pin : {11, 12, 14, 17, 20}) {
        EXPECT_TRUE(gpio_sim::pin(pin).soft_pwm) << pin;
        // The bridge channels use range 29 rather than the 100 of the table's soft PWM pins;
        // kRowFwd's 29 is this full value.
        EXPECT_EQ(gpio_sim::pin(pin).soft_range, 29) << pin;
    }
    // 18 is set up as a plain output held low. The forward rows' expectations raise it with dw(18,
    // 1) ahead of the channel writes.
    EXPECT_EQ(gpio_sim::pin(18).mode, OUTPUT);
    EXPECT_EQ(gpio_sim::pin(18).level, LOW);
}

}  // namespace
