// The boats. 0301: one speed controller per motor on PWM 21 and 2, a
// forward-back command mixed with a turn, whose speed follows the grade
// in the command's type. 0302: two H-bridges on software PWM 11, 12, 14,
// 20 (range 29) with enable pin 18, driven by direction only from a
// nine-row table, from the phone and from the steering wheel, whose
// commands a 25 ms tick keeps applying until they lapse.
#pragma once

#include "core/device_state.h"

// The drives and 0302's wheel take modes 1 to 4 (another: none); an axis
// with a value sets the boat moving, val 0 brings that axis to rest.
command_effect_t ship0301_change(pwm_ctrl_t* cmd);
// 75 on PWM 21 and 2; both remembered axes forgotten.
void ship0301_stop(void);

command_effect_t ship0302_change(pwm_ctrl_t* cmd);
command_effect_t ship0302_control_steering_change_process(pwm_ctrl_t* cmd);
void ship0302_steering_smooth_all(void);
void device_ship0302_init(void);
// PWM 21 and 2 and the five software channels to 0; the phone's and the
// wheel's directions are forgotten and the wheel control ends.
void ship0302_stop(void);

// Tests only: both boats at rest without writing a pin.
void ship_reset_for_test(void);
