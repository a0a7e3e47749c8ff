// The PWM cars: large racer (0101), excavator (0103) and bulldozer (0104)
// on the two hardware PWM channels 21 and 2; formula racer (0106) with its
// motor on software PWM 7 (forward) and 5 (back), side outputs 24 and 26
// and the steering servo on PWM 2. A drive command becomes output levels
// at once (mode 1 forward, 2 back, 3 left, 4 right; type is ignored).
// The drive functions answer whether the mode was one of these.
#pragma once

#include "core/device_state.h"

// Modes 1 to 4 (another: none); moving when the command writes an output
// off its neutral (0106: drives its motor or steers), still otherwise.
command_effect_t car0101_control_change(pwm_ctrl_t* cmd);
command_effect_t car0103_change(pwm_ctrl_t* cmd);
command_effect_t car0104_change(pwm_ctrl_t* cmd);
command_effect_t car0106_control_change(pwm_ctrl_t* cmd);

// 0106's software-PWM part of a pin command (message 4, sequences): on
// and off as on every car, but an input of the motor bridge (5, 7) or of
// the steering bridge (24, 26) comes on only after the other one of its
// bridge went off. True when it acted on the command.
bool car0106_pwm_value(int pin, int val);

// Stops: 75 on pins 21 and 2; 0106 switches its four channels off (7, 5,
// 24, 26) and centres the servo. 0101's is also the set-up stop of 0105,
// 0403 and 0501.
void car0101_middle_pwm(void);
void car0103_middle(void);
void car0104_stop(void);
void car0106_stop(void);

// 0106's hardware PWM: pin 2 only, at the servo's neutral.
void car0106_pwm_init_empty(void);

// Tests only: the excavator's remembered direction back to forward.
void car_pwm_reset_for_test(void);
