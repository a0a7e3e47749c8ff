// The pan-tilt heads 0401, 0404, 0405 and 0406: pan on hardware PWM pin 2,
// tilt on pin 21, both 270-degree servos (0.5 to 2.5 ms in a 20 ms frame
// of 1024 counts). Drive commands step the target by 10 degrees and the
// head follows with a trapezoidal speed profile; the joystick (message 7)
// sets a continuous speed. A task of its own moves both axes every 10 ms.
// All state is under one lock that a pass holds from start to end.
#pragma once

#include <cjson/cJSON.h>

#include "core/device_state.h"

// pwm_init of the four types: pins 21 and 2, clock 480, range 1024.
void ptz_driver_pwm_hz(void);
// Set-up stop entry: the type's row, both axes home, the counts written,
// the task started.
void ptz_driver_init(void);
// Drive function: modes 1/2 tilt -/+ 10, 3/4 pan +/- 10; val 0 holds.
// Moving for those with a val, still for the hold; none for another mode
// or on a type without a row.
command_effect_t ptz_driver_change(pwm_ctrl_t* cmd);
// Stop: the head holds where it is and the stored stick is centred.
void ptz_driver_stop(void);
// Message 7 with its "joystick_ctrl" object. None unless a pan-tilt head
// took the stick (a type with a row, and values the driver reads); still
// for a centred stick (the head holds), moving for a deflected one.
command_effect_t ptz_driver_set_joystick_json(cJSON* joystick_ctrl);
// x, y in -1..1, r in 0..1 (clamped); non-finite values are refused.
// The answer as for message 7.
command_effect_t ptz_driver_set_joystick(float x, float y, float r);
// The 10 ms task (one-thread pool).
void ptz_driver_task_function(void* arg);
// One pass of the task (before its 10 ms wait).
void ptz_driver_pass(void);

// Servo count of an angle: 25 below 0, 128 above 270.
int ptz_servo_count(float angle);

struct ptz_axis_t {
    float pos, target, vel, min_angle, max_angle, vmax, accel;
};
struct ptz_state_t {
    bool configured;
    ptz_axis_t pan, tilt;
    float joy_x, joy_y, joy_r;
    bool joy_active;
    float pan_rate, tilt_rate, pan_tgt_lp, tilt_tgt_lp;
};
// A copy taken under the lock (tests, benchmarks).
ptz_state_t ptz_driver_state(void);

// Tests only: no row, everything at 0; set-up does not start the task
// while manual is set, so the test steps the passes itself.
void ptz_reset_for_test(bool manual);
// Tests only: the running task returns after its pass and its pool is
// joined.
void ptz_stop_task_for_test(void);
