// The steering-wheel smoothing shared by the small racer (0102) and the
// sports hatchback (0107): wheel speeds approach their goal step by step,
// the servo follows the wheel's deflection and everything lapses when the
// wheel goes quiet. Pure functions on the model's own fields; each model
// calls them under its own lock and does its own writes.
#pragma once

// The wheel's steering fields of one model.
struct wheel_steering_t {
    int steering_mode = 0;          // 0 centre, 3 left, 4 right
    int steering_cmd_timeout = 0;   // ticks left of the last steering command
    int steering_timeout = 0;       // ticks left before the wheel's steering lapses
    int target_angle = 90;          // wheel deflection 0..180
    int current_angle = 90;         // servo angle now, degrees
};

// One speed step toward the goal: +5 below it, -6 above it. No clamping
// at the goal; the two step sizes settle on it within a few ticks.
int wheel_speed_approach(int current, int goal);

enum class wheel_steer_t {
    lapsed,  // the wheel's steering has lapsed: nothing to write
    write,   // write the servo count given
};

// One steering tick. speed_timeout is the model's speed timeout as it
// stands after this tick's speed step; *source goes to 0 when both have
// lapsed. On `write`, *count is the PWM 2 count to write.
wheel_steer_t wheel_steering_step(wheel_steering_t& s, int speed_timeout, int* source, int* count);

// The wheel's modes: 1 and 2 speed, 3 and 4 steering.
inline bool wheel_takes_mode(int mode) { return mode >= 1 && mode <= 4; }

// A steering command from the wheel (modes 3 and 4): val 0 centres at
// once (returns true: write the neutral 75 to PWM 2), any other val sets
// the deflection for 60 ticks.
bool wheel_steering_command(wheel_steering_t& s, int mode, int val);
