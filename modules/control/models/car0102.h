// The small racer (0102): motor on PWM 21 with direction pin 26, steering
// servo on PWM 2. The phone sets the outputs at once from fixed bands; the
// steering wheel sets targets that the 25 ms steering tick approaches and
// lets lapse. A pin command for pin 27 starts a timed sequence on the
// software PWM outputs 5 and 7.
//
// Motor convention: forward is pin 26 high, PWM 21 at 1000 stopped and
// lower counts harder; back is pin 26 low, PWM 21 at 0 stopped and higher
// counts harder.
#pragma once

#include <cstdint>

#include "core/device_state.h"

// The phone's drive and the wheel's input take modes 1 to 4 (another
// changes nothing: none); moving for a speed of 50 or more or a steer off
// the centre, still for a stop or a centre.
command_effect_t car0102_speed_change(pwm_ctrl_t* cmd);
void car0102_speed_stop(void);
command_effect_t car0102_control_steering_change_process(pwm_ctrl_t* cmd);
void car0102_steering_smooth_all(void);

// The phone's forward and back bands (PWM 21 count for a val; values
// above 200 count as 200).
int car0102_mode_1_flont(int val);
int car0102_mode_2_back(int val);

// The pin-27 sequence: started at set-up (id 102), triggered by a pin
// command for pin 27 with any val but 0, at most once a second and not
// during its first second or a running sequence.
void car0102_pin27_startup(int id);
void car0102_pin27_stop_control(int type, int pin, int val);
void car0102_pin27_thread_close(void);

// One pass of the sequence task at monotonic time now_ms (the task calls
// it every 10 ms); false once the task must end.
bool car0102_pin27_pass(int64_t now_ms);

// Tests only. The clock of the trigger's once-a-second rule; whether the
// sequence gets its task thread (without one, tests call the pass); the
// drive state and the sequence as at start.
void car0102_set_clock_for_test(int64_t (*now_ms)(void));
void car0102_pin27_use_thread_for_test(bool use);
void car0102_reset_for_test(void);
