// Tank track mixing: drive commands to the counts on pins 21 and 2.
#include <climits>

#include "control_fixture.h"

namespace {

// A drive command, or the watchdog stopping the device (five silent ticks).
struct step_t {
    int type, mode, val;
    bool watchdog_stop = false;
};
const step_t kStop{0, 0, 0, true};

struct mix_case_t {
    const char* name;
    int device;
    std::vector<step_t> steps;
    std::vector<pin_write_t> last;  // the writes of the last step, in order
};

void PrintTo(const mix_case_t& c, std::ostream* os) { *os << c.name; }

class TankMix : public ControlDevice, public ::testing::WithParamInterface<mix_case_t> {};

TEST_P(TankMix, WritesBothChannels)
{
    const mix_case_t& c = GetParam();
    init(c.device);
    for (const step_t& s : c.steps) {
        mark();
        if (s.watchdog_stop) {
            for (int i = 0; i < 5; i++)
                watchdog_tick();
            continue;
        }
        pwm_ctrl_t cmd{s.type, s.mode, s.val};
        device_walk_control(c.device, &cmd);
    }
    std::vector<pin_write_t> w = writes();
    EXPECT_EQ(w, c.last);
}

const mix_case_t kMixCases[] = {
    {"Forward0202", 202, {{0, 1, 100}}, {pwm(2, 84), pwm(21, 75)}},
    {"ForwardThenLeft0202", 202, {{0, 1, 100}, {0, 3, 100}}, {pwm(21, 66), pwm(2, 85)}},
    // releasing forward while left is held turns in place, b from grade 0
    {"ForwardReleasedTurnsInPlace0202", 202, {{0, 1, 100}, {0, 3, 100}, {0, 1, 0}}, {pwm(21, 65), pwm(2, 75)}},
    {"LeftGrade2FromRest0202", 202, {{2, 3, 40}}, {pwm(21, 70), pwm(2, 75)}},
    {"Forward39IsNeutral0202", 202, {{0, 1, 39}}, {pwm(2, 75), pwm(21, 75)}},
    {"Forward40Creeps0202", 202, {{0, 1, 40}}, {pwm(2, 79), pwm(21, 75)}},
    {"Forward200Tops0202", 202, {{0, 1, 200}}, {pwm(2, 94), pwm(21, 75)}},
    {"GradeMinus1IsDefault0202", 202, {{-1, 3, 10}}, {pwm(21, 70), pwm(2, 75)}},
    {"OtherModeRewritesState0202", 202, {{0, 1, 100}, {0, 7, 0}}, {pwm(2, 84), pwm(21, 75)}},
    // a negative value still sets the axis: back + left afterwards
    {"NegativeValueSetsState0202", 202, {{0, 2, -100}, {0, 3, 100}}, {pwm(21, 66), pwm(2, 65)}},
    {"HugeValueDoesNotOverflow0202", 202, {{INT_MAX, 1, INT_MAX}}, {pwm(2, 95), pwm(21, 75)}},
    {"BothReleasedIsNeutral0202", 202, {{0, 1, 100}, {0, 1, 0}}, {pwm(21, 75), pwm(2, 75)}},
    {"Forward0203", 203, {{0, 1, 100}}, {pwm(21, 84), pwm(2, 66)}},
    {"ForwardLeft0203", 203, {{0, 1, 100}, {0, 3, 100}}, {pwm(21, 75), pwm(2, 61)}},
    {"ForwardThenRight0204", 204, {{0, 1, 100}, {0, 4, 1}}, {pwm(21, 67), pwm(2, 75)}},
    {"Forward55_0206", 206, {{0, 1, 55}}, {pwm(21, 80), pwm(2, 80)}},
    {"Forward80_0206", 206, {{0, 1, 80}}, {pwm(21, 79), pwm(2, 79)}},
    {"Forward150_0206", 206, {{0, 1, 150}}, {pwm(21, 88), pwm(2, 88)}},
    {"BackRight0206", 206, {{0, 2, 80}, {0, 4, 80}}, {pwm(21, 75), pwm(2, 71)}},
    // grade 9 is past the table: the default boost 30 applies
    {"Grade9IsDefault0206", 206, {{9, 3, 40}}, {pwm(2, 71), pwm(21, 79)}},
    {"RightFromRest0207", 207, {{0, 4, 80}}, {pwm(21, 81), pwm(2, 71)}},
    {"Forward80_0207", 207, {{0, 1, 80}}, {pwm(21, 81), pwm(2, 81)}},
    {"WatchdogStopWritesNeutral0202", 202, {{0, 1, 100}, kStop},
     {pwm(21, 75), pwm(2, 75), dw(6, 0), soft(5, 0), soft(7, 0), soft(24, 0), soft(26, 0), soft(27, 0)}},
    // a stop forgets the axes: steering after it turns in place instead of
    // resuming the forward drive from before the stop
    {"SteeringAfterStopStartsFromRest0202", 202, {{0, 1, 100}, kStop, {0, 3, 100}}, {pwm(21, 65), pwm(2, 75)}},
    {"SteeringAfterStopStartsFromRest0207", 207, {{0, 1, 80}, kStop, {0, 4, 80}}, {pwm(21, 81), pwm(2, 71)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TankMix, ::testing::ValuesIn(kMixCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlDevice, TankStopAtSetUpWritesNeutral)
{
    device_init(203);
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);
}

}  // namespace
