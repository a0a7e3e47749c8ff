// Pin commands: one {pin, val} at a time from message 4, the automatic
// sequences, the watchdog (pin 6 of type 204) and the turret angle limit.
// Each device type's row has a plain-output handler and a software-PWM
// handler; both see every command and each acts only on pins of its own
// list (g_gpiowpi, g_gpioPwm). Only val 1 (on) and 0 (off) act; pin 0
// never does.
#pragma once

struct gpio_config_t {
    int id;                                // numeric device type
    int category;                          // 1 cars, 2 tanks 0202-0204, 3 tanks 0206/0207, 4 boats, 0 others
    void (*pwm_handler)(int pin, int val);
    void (*pin_handler)(int pin, int val);
    int (*thread_init)(void);              // run on the first lookup of the row
};

// Ends with id -1. Type 0403 has no row.
extern const gpio_config_t s_gpio_configs[];

// One pin command for device type id (callers pass g_device_type). The
// first lookup and, for types 202 to 204, the row's thread_init happen
// once, however many threads send the first command at the same time.
void device_gpio_control(int id, int pin, int val);

// A level on a pin of the output list, 0 or 1 only (what public_pin_value
// does); for the per-type pin handlers outside this file.
void gpio_plain_output(int pin, int val);
bool gpio_is_output(int pin);

// Plain-output handlers.
void public_pin_value(int pin, int val);
void tank0204_pin_value(int pin, int val);
void car0102_pin_value(int pin, int val);
void car0103_pin_value(int pin, int val);
void car0104_pin_value(int pin, int val);
void ptz0401_pin_value(int pin, int val);

// Software-PWM handlers (channels of range 100).
void public_pwm_value(int pin, int val);
void ship0301_pwm_value(int pin, int val);
void ship0302_pwm_value(int pin, int val);
void dog0501_pwm_value(int pin, int val);

// Every 5 ms from the fast tick: on the excavator (103) a closed limit
// switch on input 18 switches output 7 off even while no command arrives.
void device_fast_read(void);

// Tests only: forget the looked-up row.
void gpio_control_reset_for_test(void);
