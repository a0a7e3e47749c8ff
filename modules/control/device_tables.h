// The per-type tables of the device and the per-type steps they drive:
// set-up tasks, the settling after a stop, the serial loops. Below the
// dispatch that searches them (device.h, gpio_control.h), above the models
// they name.
#pragma once

#include "core/device_state.h"

struct device_config_t {
    int id;
    char name[20];
    int output_pins[30];    // ends at the first -1
    int soft_pwm_pins[20];  // ends at -1
    int input_pins[20];     // ends at -1
    void (*pwm_init)(void);
    void (*stop)(void);
    int device_type;
};

struct devcontrol_config_t {
    int id;
    void (*stop)(void);
    void (*pin_default)(void);
    void (*pwm_default)(void);
    void (*close)(void);
};

// The drive and wheel functions answer what they did with the command
// (command_effect_t): not carried out (a mode the type does not take),
// carried out with nothing set moving, or an output set moving. Only the
// last, not the command's shape, is the driver's sign of life.
struct didrive_control_config_t {
    int id;
    command_effect_t (*drive)(pwm_ctrl_t* cmd);
};

struct steering_device_t {
    int id;
    char name[36];
    command_effect_t (*wheel_input)(pwm_ctrl_t* cmd);
    void (*smooth_tick)(void);
};

// A row of the pin commands (device_gpio_control). The handlers answer
// whether they acted on the command.
struct gpio_config_t {
    int id;                                // numeric device type
    int category;                          // 1 cars, 2 tanks 0202-0204, 3 tanks 0206/0207, 4 boats, 0 others
    bool (*pwm_handler)(int pin, int val);
    bool (*pin_handler)(int pin, int val);
    int (*thread_init)(void);              // run on the first lookup of the row
    // The command pins whose output moves nothing (the lamp on 6, and 16,
    // 20 and 22, which no stop switches off); ends at -1. Switching any
    // other pin on sets something moving (a motor, a bridge input, a
    // firing motor, a servo, a leg), so a pin no row names is on the safe
    // side: the watchdog keeps watching it.
    int still_pins[8];
};

// The tables; the first three end with id -1, the steering table with id 0,
// the pin-command table with id -1 (type 0403 has no row there).
extern const device_config_t s_device_configs[];
extern const devcontrol_config_t s_devcontrol_config[];
extern const didrive_control_config_t s_didrive_control_config[];
extern steering_device_t s_steering_devices[];
extern const gpio_config_t s_gpio_configs[];

// The serial loop of types 403 and 502 (403's never returns while its
// port works); type 105's loop is started on a thread of its own, so the
// watchdog counts for it too. Returns at once for the others.
void device_serial_exit_run(void);
// Per-type steps of the set-up, of every stop and of the shutdown stop
// (device_tables.cpp).
void device_type_startup(int id);
void device_type_after_stop(int type);
void device_type_settle_after_stop(int type);
// Until the frames a stop asked for on the type's serial link went out (at
// most a second; the stop itself never waits for the wire). For callers
// that hold no lock of a command.
void device_type_stop_written(int type);
// Starts the tank angle-limit task on its own one-thread pool.
int device_gpio_control_threadpoll_init(void);
// The plain-output handler of type 102's pin-command row: pin 27 goes to
// the model's pin-27 sequence, every other pin is a plain output.
bool car0102_pin_value(int pin, int val);
