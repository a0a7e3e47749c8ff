// Pin commands: one {pin, val} at a time from message 4, the automatic
// sequences, the watchdog (pin 6 of type 204) and the turret angle limit.
// Each device type's row of s_gpio_configs (control/device_tables.h) names
// a plain-output handler and a software-PWM handler (control/pin_values.h),
// and both see every command.
#pragma once

#include "core/device_state.h"

// One pin command for device type id (callers pass g_device_type). The
// first lookup and, for types 202 to 204, the row's thread_init happen
// once, however many threads send the first command at the same time.
// True when a handler of the row acted on it (the pin is one the type
// drives and the value one it takes).
bool device_gpio_control(int id, int pin, int val);

// A pin command as the phone's message 4 and a sequence's pin entry give
// it: device_gpio_control, then, for every type but 102, the turret's
// follow-up (tank_shot_stop_control), which starts the recoil task that
// times the 0204 firing motor, watches its shot sensor and counts its
// cool-down. None when device_gpio_control did not act on it; moving when
// it switched on a pin whose output moves something (device_pin_moves).
command_effect_t device_pin_message(int id, int pin, int val);
// False for the pins the type's row lists as moving nothing (a lamp, the
// outputs no stop switches off), and for a type without a row.
bool device_pin_moves(int id, int pin);

// Every 5 ms from the fast tick: on the excavator (103) a closed limit
// switch on input 18 switches output 7 off even while no command arrives.
void device_fast_read(void);

// Tests only: forget the looked-up row.
void gpio_control_reset_for_test(void);
