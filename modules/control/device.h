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
#include "core/thread_pool.h"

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

struct didrive_control_config_t {
    int id;
    void (*drive)(pwm_ctrl_t* cmd);
};

struct steering_device_t {
    int id;
    char name[36];
    void (*wheel_input)(pwm_ctrl_t* cmd);
    void (*smooth_tick)(void);
};

// The tables; the first three end with id -1, the steering table with id 0.
extern const device_config_t s_device_configs[];
extern const devcontrol_config_t s_devcontrol_config[];
extern const didrive_control_config_t s_didrive_control_config[];
extern steering_device_t s_steering_devices[];

// Pin lists of the current type, written once by device_init.
extern int g_gpiowpi[30];
extern int g_gpiocount;
extern int g_gpioPwm[20];
extern int g_gpio_softpwmcount;
extern int g_gpio_input[20];
extern int g_gpio_inputcount;

// Pool of the tank angle-limit task (types 202 to 204).
extern thread_pool_t* g_pool_device_gpio_control_t;

// Set-up of the type: pins, g_device_type, PWM, stop, start-up tasks.
void device_init(int id);
// Stop, pin defaults and PWM defaults of the type, then the type's own
// step after a stop (device_type_after_stop).
void device_stop(int id);
// One drive command for the type's drive function.
void device_walk_control(int id, pwm_ctrl_t* cmd);
// Message 6: the steering-wheel command.
void steering_mqtt_recv(cJSON* body);
// The serial loop of types 403 and 502 (403's never returns while its
// port works); type 105's loop is started on a thread of its own, so the
// watchdog counts for it too. Returns at once for the others.
void device_serial_exit_run(void);
// Per-type steps of the set-up, of every stop and of the shutdown stop
// (device_tables.cpp).
void device_type_startup(int id);
void device_type_after_stop(int type);
void device_type_settle_after_stop(int type);
// Every plain output of the type low and every software-PWM channel at 0
// (the row's lists and whatever else a model set up as an output): where
// device_init left them, and where a process leaves them.
void device_outputs_default(void);
// The type's close function (nothing in the program calls it).
void device_end_close(int id);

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

// Starts the tank angle-limit task on its own one-thread pool.
int device_gpio_control_threadpoll_init(void);

// Hardware PWM count of a servo angle in degrees: 0.5 ms + angle * 2/180 ms
// of a 20 ms frame of 1000 counts, with the single-precision steps every
// model relies on (90 -> 75, 117 -> 89, 36 -> 44).
int servo_angle_count(double angle);

// The steering row of the type, or null (nothing in the program calls it).
const steering_device_t* get_steering_control(void);
// True when a pin list holds at least one pin.
bool get_array_length(const int* list);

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
// type's timed output tasks, then puts every output at its default (the
// ones the stop lists leave alone included: fire motors, pin outputs).
// The outputs stay there until the process is gone.
void device_shutdown_stop(void);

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

// Tests only: forget the cached steering row and the shutdown stop.
void device_reset_for_test(void);
