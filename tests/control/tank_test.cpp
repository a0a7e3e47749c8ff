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

// Every cell of the five mixing tables: forward or back at F = 120, left or
// right at S = 100, grade 2 (boost 10 on every type), each from rest; the
// combined states are the forward-back command followed by the steering one.
// (F and S stay clear of 61..100, where type 0207's second rising ramp is
// this build's own choice.)
const step_t kF{2, 1, 120}, kB{2, 2, 120}, kL{2, 3, 100}, kR{2, 4, 100};

const mix_case_t kCells[] = {
    {"Forward0202", 202, {kF}, {pwm(2, 86), pwm(21, 75)}},
    {"Back0202", 202, {kB}, {pwm(2, 64), pwm(21, 75)}},
    {"Left0202", 202, {kL}, {pwm(21, 64), pwm(2, 75)}},
    {"Right0202", 202, {kR}, {pwm(21, 86), pwm(2, 75)}},
    {"ForwardLeft0202", 202, {kF, kL}, {pwm(21, 66), pwm(2, 85)}},
    {"ForwardRight0202", 202, {kF, kR}, {pwm(21, 84), pwm(2, 85)}},
    {"BackLeft0202", 202, {kB, kL}, {pwm(21, 66), pwm(2, 65)}},
    {"BackRight0202", 202, {kB, kR}, {pwm(21, 84), pwm(2, 65)}},
    {"Forward0203", 203, {kF}, {pwm(21, 86), pwm(2, 64)}},
    {"Back0203", 203, {kB}, {pwm(21, 64), pwm(2, 86)}},
    {"Left0203", 203, {kL}, {pwm(21, 64), pwm(2, 64)}},
    {"Right0203", 203, {kR}, {pwm(21, 86), pwm(2, 86)}},
    {"ForwardLeft0203", 203, {kF, kL}, {pwm(21, 75), pwm(2, 61)}},
    {"ForwardRight0203", 203, {kF, kR}, {pwm(21, 89), pwm(2, 75)}},
    {"BackLeft0203", 203, {kB, kL}, {pwm(21, 75), pwm(2, 89)}},
    {"BackRight0203", 203, {kB, kR}, {pwm(21, 61), pwm(2, 75)}},
    {"Forward0204", 204, {kF}, {pwm(2, 86), pwm(21, 75)}},
    {"Back0204", 204, {kB}, {pwm(2, 64), pwm(21, 75)}},
    {"Left0204", 204, {kL}, {pwm(21, 84), pwm(2, 75)}},
    {"Right0204", 204, {kR}, {pwm(21, 66), pwm(2, 75)}},
    {"ForwardLeft0204", 204, {kF, kL}, {pwm(21, 94), pwm(2, 85)}},
    {"ForwardRight0204", 204, {kF, kR}, {pwm(21, 56), pwm(2, 85)}},
    {"BackLeft0204", 204, {kB, kL}, {pwm(21, 94), pwm(2, 65)}},
    {"BackRight0204", 204, {kB, kR}, {pwm(21, 56), pwm(2, 65)}},
    {"Forward0206", 206, {kF}, {pwm(21, 85), pwm(2, 85)}},
    {"Back0206", 206, {kB}, {pwm(21, 66), pwm(2, 66)}},
    {"Left0206", 206, {kL}, {pwm(2, 67), pwm(21, 84)}},
    {"Right0206", 206, {kR}, {pwm(21, 67), pwm(2, 84)}},
    {"ForwardLeft0206", 206, {kF, kL}, {pwm(21, 84), pwm(2, 75)}},
    {"ForwardRight0206", 206, {kF, kR}, {pwm(21, 75), pwm(2, 84)}},
    {"BackLeft0206", 206, {kB, kL}, {pwm(21, 67), pwm(2, 75)}},
    {"BackRight0206", 206, {kB, kR}, {pwm(21, 75), pwm(2, 67)}},
    {"Forward0207", 207, {kF}, {pwm(21, 85), pwm(2, 85)}},
    {"Back0207", 207, {kB}, {pwm(21, 66), pwm(2, 66)}},
    {"Left0207", 207, {kL}, {pwm(2, 84), pwm(21, 67)}},
    {"Right0207", 207, {kR}, {pwm(21, 84), pwm(2, 67)}},
    {"ForwardLeft0207", 207, {kF, kL}, {pwm(21, 75), pwm(2, 85)}},
    {"ForwardRight0207", 207, {kF, kR}, {pwm(21, 85), pwm(2, 75)}},
    {"BackLeft0207", 207, {kB, kL}, {pwm(21, 75), pwm(2, 66)}},
    {"BackRight0207", 207, {kB, kR}, {pwm(21, 66), pwm(2, 75)}},
};

INSTANTIATE_TEST_SUITE_P(Cells, TankMix, ::testing::ValuesIn(kCells),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlDevice, TankStopAtSetUpWritesNeutral)
{
    device_init(203);
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);
}

}  // namespace
