#include "control/models/tank.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/gpio.h"

namespace {

constexpr int kNeutral = 75;

// A speed ramp: input to channel count.
struct ramp_t {
    bool rising;
    int first;   // 50..60
    int second;  // 61..top
    int top;
    int base;    // falling ramps above top: base - (x - 70) / 10
};

constexpr ramp_t U{true, 79, 80, 70, 0};
constexpr ramp_t D{false, 71, 70, 70, 70};
constexpr ramp_t U6{true, 80, 79, 100, 0};
constexpr ramp_t D6{false, 70, 71, 100, 71};
constexpr ramp_t U7{true, 80, 81, 100, 0};
constexpr ramp_t D7{false, 70, 69, 100, 71};
// 0207's pin-2 rising ramp: 81 between 61 and 100 like U7, so the count
// climbs 80, 81, 83 without a dip.
constexpr ramp_t U7b{true, 80, 81, 100, 0};

// 64-bit input: the phone's values plus offsets must not overflow.
int ramp(const ramp_t& r, int64_t x)
{
    if (x <= 49)
        return kNeutral;
    if (x <= 60)
        return r.first;
    if (x <= r.top)
        return r.second;
    int64_t step = (x - 70) / 10;
    if (r.rising)
        return static_cast<int>(std::min<int64_t>(80 + step, 95));
    return static_cast<int>(std::max<int64_t>(r.base - step, 55));
}

// One write of a mixing table: pin = ramp(axis value + boost? + offset),
// or neutral when the ramp is null.
enum axis_t { F, S };
struct write_t {
    int pin;
    const ramp_t* ramp;
    axis_t axis;
    bool boost;
    int offset;
};

constexpr write_t N21{21, nullptr, F, false, 0};
constexpr write_t N2{2, nullptr, F, false, 0};

// Rows in the order of the states: forward, back, left, right, forward +
// left, forward + right, back + left, back + right.
enum state_row_t { kFwd, kBack, kLeft, kRight, kFwdLeft, kFwdRight, kBackLeft, kBackRight, kStates };

// A member's constant mixing rules.
struct mix_t {
    const int* grades;  // turning boost by speed grade; index 1 is the default
    int grade_count;
    write_t table[kStates][2];
};

// A member's remembered axes, under its lock.
struct tank_t {
    explicit tank_t(const mix_t& m) : mix(m) {}
    const mix_t& mix;
    std::mutex mu;
    int fb = 0;       // 0 none, 1 forward, 2 back
    int64_t fv = 0;   // val of the last forward or back command
    int st = 0;       // 0 none, 1 left, 2 right
    int64_t sv = 0;   // val of the last left or right command
};

constexpr int kGrades0202[] = {0, 40, 10, 20, 30, 50};
constexpr int kGrades0203[] = {0, 30, 10, 20, 40, 50};
constexpr int kGrades0206[] = {0, 30, 10, 20, 40, 50, 60, 70};
constexpr int kGrades0207[] = {0, 40, 10, 20, 30, 50, 60, 70};

constexpr mix_t kMix0202{kGrades0202, 6,
                  {
                      {{2, &U, F, false, 10}, N21},
                      {{2, &D, F, false, 10}, N21},
                      {{21, &D, S, true, 20}, N2},
                      {{21, &U, S, true, 20}, N2},
                      {{21, &D, S, false, 10}, {2, &U, S, false, 20}},
                      {{21, &U, S, false, 10}, {2, &U, S, false, 20}},
                      {{21, &D, S, false, 10}, {2, &D, S, false, 20}},
                      {{21, &U, S, false, 10}, {2, &D, S, false, 20}},
                  }};

constexpr mix_t kMix0203{kGrades0203, 6,
                  {
                      {{21, &U, F, false, 10}, {2, &D, F, false, 10}},
                      {{21, &D, F, false, 10}, {2, &U, F, false, 10}},
                      {{21, &D, S, true, 20}, {2, &D, S, true, 20}},
                      {{21, &U, S, true, 20}, {2, &U, S, true, 20}},
                      {N21, {2, &D, S, false, 60}},
                      {{21, &U, S, false, 60}, N2},
                      {N21, {2, &U, S, false, 60}},
                      {{21, &D, S, false, 60}, N2},
                  }};

constexpr mix_t kMix0204{kGrades0202, 6,
                  {
                      {{2, &U, F, false, 10}, N21},
                      {{2, &D, F, false, 10}, N21},
                      {{21, &U, S, true, 0}, N2},
                      {{21, &D, S, true, 0}, N2},
                      {{21, &U, S, true, 100}, {2, &U, S, false, 20}},
                      {{21, &D, S, true, 100}, {2, &U, S, false, 20}},
                      {{21, &U, S, true, 100}, {2, &D, S, false, 20}},
                      {{21, &D, S, true, 100}, {2, &D, S, false, 20}},
                  }};

constexpr mix_t kMix0206{kGrades0206, 8,
                  {
                      {{21, &U6, F, false, 0}, {2, &U6, F, false, 0}},
                      {{21, &D6, F, false, 0}, {2, &D6, F, false, 0}},
                      {{2, &D6, S, true, 0}, {21, &U6, S, true, 0}},
                      {{21, &D6, S, true, 0}, {2, &U6, S, true, 0}},
                      {{21, &U6, S, true, 0}, N2},
                      {N21, {2, &U6, S, true, 0}},
                      {{21, &D6, S, true, 0}, N2},
                      {N21, {2, &D6, S, true, 0}},
                  }};

constexpr mix_t kMix0207{kGrades0207, 8,
                  {
                      {{21, &U7, F, false, 0}, {2, &U7b, F, false, 0}},
                      {{21, &D7, F, false, 0}, {2, &D6, F, false, 0}},
                      {{2, &U7b, S, true, 0}, {21, &D7, S, true, 0}},
                      {{21, &U7, S, true, 0}, {2, &D6, S, true, 0}},
                      {N21, {2, &U7b, F, false, 0}},
                      {{21, &U7, F, false, 0}, N2},
                      {N21, {2, &D6, F, false, 0}},
                      {{21, &D7, F, false, 0}, N2},
                  }};

tank_t s_tank0202{kMix0202};
tank_t s_tank0203{kMix0203};
tank_t s_tank0204{kMix0204};
tank_t s_tank0206{kMix0206};
tank_t s_tank0207{kMix0207};

// Caller holds t.mu.
void write_outputs(const tank_t& t, int boost)
{
    if (t.fb == 0 && t.st == 0) {
        pwmWrite(21, kNeutral);
        pwmWrite(2, kNeutral);
        return;
    }
    int row;
    if (t.st == 0)
        row = t.fb == 1 ? kFwd : kBack;
    else if (t.fb == 0)
        row = t.st == 1 ? kLeft : kRight;
    else
        row = (t.fb == 1 ? kFwdLeft : kBackLeft) + (t.st == 2 ? 1 : 0);
    for (const write_t& w : t.mix.table[row]) {
        if (!w.ramp) {
            pwmWrite(w.pin, kNeutral);
            continue;
        }
        int64_t x = (w.axis == F ? t.fv : t.sv) + (w.boost ? boost : 0) + w.offset;
        pwmWrite(w.pin, ramp(*w.ramp, x));
    }
}

// An axis with a value sets the tank moving (the ramps take it from
// there); val 0 brings that axis to rest.
command_effect_t drive(tank_t& t, const pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    command_effect_t effect = moving_if(cmd->val != 0);
    const mix_t& m = t.mix;
    const int boost = cmd->type >= 0 && cmd->type < m.grade_count ? m.grades[cmd->type] : m.grades[1];
    std::lock_guard<std::mutex> lock(t.mu);
    switch (cmd->mode) {
    case 1:
    case 2:
        if (cmd->val != 0) {
            t.fb = cmd->mode;
            t.fv = cmd->val;
        } else {
            t.fb = 0;
        }
        break;
    case 3:
    case 4:
        if (cmd->val != 0) {
            t.st = cmd->mode - 2;
            t.sv = cmd->val;
        } else {
            t.st = 0;
        }
        break;
    default:
        effect = command_effect_t::none;
        break;  // rewrites the remembered state
    }
    write_outputs(t, boost);
    return effect;
}

void stop(tank_t& t)
{
    std::lock_guard<std::mutex> lock(t.mu);
    // A stop must stop: the next command starts from rest, not from the
    // axes remembered before the stop.
    t.fb = t.st = 0;
    t.fv = t.sv = 0;
    pwmWrite(21, kNeutral);
    pwmWrite(2, kNeutral);
}

}  // namespace

command_effect_t tank0202_change(pwm_ctrl_t* cmd) { return drive(s_tank0202, cmd); }
command_effect_t tank0203_change(pwm_ctrl_t* cmd) { return drive(s_tank0203, cmd); }
command_effect_t tank0204_change(pwm_ctrl_t* cmd) { return drive(s_tank0204, cmd); }
command_effect_t tank0206_change(pwm_ctrl_t* cmd) { return drive(s_tank0206, cmd); }
command_effect_t tank0207_change(pwm_ctrl_t* cmd) { return drive(s_tank0207, cmd); }

void tank0202_middle(void) { stop(s_tank0202); }
void tank0203_middle(void) { stop(s_tank0203); }
void tank0204_stop(void) { stop(s_tank0204); }
void tank0206_middle(void) { stop(s_tank0206); }
void tank0207_middle(void) { stop(s_tank0207); }

void tank_reset_for_test(void)
{
    for (tank_t* t : {&s_tank0202, &s_tank0203, &s_tank0204, &s_tank0206, &s_tank0207}) {
        std::lock_guard<std::mutex> lock(t->mu);
        t->fb = t->st = 0;
        t->fv = t->sv = 0;
    }
}
