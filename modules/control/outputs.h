// What the models, the device tables and the pin commands share about the
// outputs of the current type: its pin lists, the pin set-up and reset
// steps, the servo count, the gate every output command passes, and the
// slots through which a model sends a command of its own. It sits below the
// tables and the models, so that neither reaches up for it.
#pragma once

#include "core/device_state.h"
#include "core/thread_pool.h"

// Pin lists of the current type, written once by device_init.
extern int g_gpiowpi[30];
extern int g_gpiocount;
extern int g_gpioPwm[20];
extern int g_gpio_softpwmcount;
extern int g_gpio_input[20];
extern int g_gpio_inputcount;

// Pool of the tank angle-limit task (types 202 to 204).
extern thread_pool_t* g_pool_device_gpio_control_t;

void init_gpiowpi(const int* pins);
void init_gpiopwm(const int* pins);
void init_gpio_input(const int* pins);
void physics_pwm_init(void);

// Reset functions of the stop table.
void pin_all_default(void);
void car0102_pin_all_default(void);
void tank0204_pin_all_default(void);
void pwm_all_default(void);
void car0102_pwm_all_default(void);
void tankpwm_default(void);

// Hardware PWM count of a servo angle in degrees: 0.5 ms + angle * 2/180 ms
// of a 20 ms frame of 1000 counts, with the single-precision steps every
// model relies on (90 -> 75, 117 -> 89, 36 -> 44).
int servo_angle_count(double angle);
// True when a pin list holds at least one pin.
bool get_array_length(const int* list);

// Held around every command that may move an output (drive, pin, steering
// wheel, steering smoothing). allowed() is false once the process stops.
class device_command_scope {
public:
    device_command_scope();
    ~device_command_scope();
    device_command_scope(const device_command_scope&) = delete;
    device_command_scope& operator=(const device_command_scope&) = delete;
    bool allowed() const { return allowed_; }

private:
    bool allowed_;
};

// The shutdown's half of the gate: refuses every later command and waits
// (up to timeout_ms) for those under way.
void device_commands_halt(int timeout_ms);
// Tests only: open the gate again.
void device_commands_reset_for_test(void);

// The pin command and the drive command of the current type, as the
// dispatch runs them (device_gpio_control, device_walk_control), for the
// models that send one of their own: car0102's direction pin, the turret's
// angle limit and its recoil drive. The dispatch searches the tables that
// name the models, so the models reach it through these slots. device_init
// fills them before a model of the type runs; an empty slot drops the
// command.
using device_pin_command_fn = bool (*)(int id, int pin, int val);
using device_drive_command_fn = command_effect_t (*)(int id, pwm_ctrl_t* cmd);
void device_command_slots_set(device_pin_command_fn pin, device_drive_command_fn drive);
void device_pin_command(int id, int pin, int val);
void device_drive_command(int id, pwm_ctrl_t* cmd);
