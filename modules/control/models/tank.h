// Track mixing of the tanks 0202, 0203, 0204, 0206 and 0207: two hardware
// PWM channels, pins 21 and 2 (75 counts neutral). The phone sends the
// forward-back axis and the steering axis as separate drive commands; each
// type remembers both axes and mixes both channels from them after every
// command.
#pragma once

#include "core/device_state.h"

// Drive functions of the drive table (mode 1 forward, 2 back, 3 left,
// 4 right; val 0 releases the axis; type is the speed grade of turns).
// Moving for an axis with a value, still for val 0; another mode rewrites
// the outputs and answers none.
command_effect_t tank0202_change(pwm_ctrl_t* cmd);
command_effect_t tank0203_change(pwm_ctrl_t* cmd);
command_effect_t tank0204_change(pwm_ctrl_t* cmd);
command_effect_t tank0206_change(pwm_ctrl_t* cmd);
command_effect_t tank0207_change(pwm_ctrl_t* cmd);

// Stop functions: 75 on pin 21, then on pin 2, and both axes forgotten, so
// nothing moves again until a new command asks for it.
void tank0202_middle(void);
void tank0203_middle(void);
void tank0204_stop(void);
void tank0206_middle(void);
void tank0207_middle(void);

// Tests only: every tank at rest without writing a pin.
void tank_reset_for_test(void);
