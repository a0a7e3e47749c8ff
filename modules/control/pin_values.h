// The pin handlers of the pin-command rows (s_gpio_configs): each sees
// every {pin, val} of its type and acts only on pins of its own list
// (g_gpiowpi, g_gpioPwm). Only val 1 (on) and 0 (off) act; pin 0 never
// does. Each answers whether it acted on the command. Below the tables
// that name them and the dispatch that runs them (device_gpio_control).
#pragma once

// A level on a pin of the output list, 0 or 1 only (what public_pin_value
// does); for the per-type pin handlers outside this file.
bool gpio_plain_output(int pin, int val);
bool gpio_is_output(int pin);

// Plain-output handlers.
bool public_pin_value(int pin, int val);
bool tank0204_pin_value(int pin, int val);
bool car0103_pin_value(int pin, int val);
bool car0104_pin_value(int pin, int val);
bool ptz0401_pin_value(int pin, int val);

// Software-PWM handlers (channels of range 100).
bool public_pwm_value(int pin, int val);
bool ship0301_pwm_value(int pin, int val);
bool ship0302_pwm_value(int pin, int val);
bool dog0501_pwm_value(int pin, int val);
