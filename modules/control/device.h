// The per-type device tables, the pin set-up that runs once when the device
// type is known, and the dispatch through which the rest of the program
// reaches a model: set-up, stop, drive, steering wheel and serial loop.
//
// Pins are wiringPi pin numbers. Hardware PWM is on pins 21 and 2 (clock
// divisor 480, range 1000: one count is 20 us, 75 counts is the 1500 us
// neutral); every other PWM output is a software PWM channel.
#pragma once

#include <cjson/cJSON.h>

#include "core/device_state.h"
#include "control/device_tables.h"
#include "control/outputs.h"
#include "core/thread_pool.h"

// Set-up of the type: the models' command slots (control/outputs.h), pins,
// g_device_type, PWM, stop, start-up tasks.
void device_init(int id);
// Stop, pin defaults and PWM defaults of the type, then the type's own
// step after a stop (device_type_after_stop).
void device_stop(int id);
// One drive command for the type's drive function; what the type did with
// it (none when its row does not take that mode; moving when it set an
// output moving).
command_effect_t device_walk_control(int id, pwm_ctrl_t* cmd);
// Message 6: the steering-wheel command; none unless the type has a wheel
// row that takes the command.
command_effect_t steering_mqtt_recv(cJSON* body);
// Every plain output of the type low and every software-PWM channel at 0
// (the row's lists and whatever else a model set up as an output): where
// device_init left them, and where a process leaves them.
void device_outputs_default(void);
// The type's close function (nothing in the program calls it).
void device_end_close(int id);

// The steering row of the type, or null (nothing in the program calls it).
const steering_device_t* get_steering_control(void);

// Scalar Kalman filter (nothing in the program calls it).
struct kalman_state_t {
    float estimate;
    float variance;
};
float run_kalman(kalman_state_t* state, float measurement);
void init_filters(void);

// The stop of a process that is ending (SIGTERM, SIGINT): refuses every
// later command, waits (up to 2 s) for the commands already under way,
// runs device_stop of the current type under g_exit_count_mutex, ends the
// type's timed output tasks (and waits, without the lock, for a serial
// stop's frames to go out), then puts every output at its default (the
// ones the stop lists leave alone included: fire motors, pin outputs).
// The outputs stay there until the process is gone.
void device_shutdown_stop(void);

// Tests only: forget the cached steering row and the shutdown stop.
void device_reset_for_test(void);
