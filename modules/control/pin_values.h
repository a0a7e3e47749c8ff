// The pin handlers of the pin-command rows (s_gpio_configs): each sees
// every {pin, val} of its type and acts only on pins of its own list
// (g_gpiowpi, g_gpioPwm). Only val 1 (on) and 0 (off) act; pin 0 never
// does. Below the tables that name them and the dispatch that runs them
// (device_gpio_control).
#pragma once

// A level on a pin of the output list, 0 or 1 only (what public_pin_value
// does); for the per-type pin handlers outside this file.
void gpio_plain_output(int pin, int val);
bool gpio_is_output(int pin);

// Plain-output handlers.
void public_pin_value(int pin, int val);
void tank0204_pin_value(int pin, int val);
void car0103_pin_value(int pin, int val);
void car0104_pin_value(int pin, int val);
void ptz0401_pin_value(int pin, int val);

// Software-PWM handlers (channels of range 100).
void public_pwm_value(int pin, int val);
void ship0301_pwm_value(int pin, int val);
void ship0302_pwm_value(int pin, int val);
void dog0501_pwm_value(int pin, int val);
