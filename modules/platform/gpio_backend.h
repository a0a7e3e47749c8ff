// What a GPIO backend provides: the ten calls of platform/gpio.h as one
// table. gpio.cpp forwards every call to the table selected at start-up.
// Internal to the platform module.
#pragma once

#include <string>

struct gpio_ops_t {
    int (*setup)(void);
    void (*pin_mode)(int pin, int mode);
    void (*pull_up_dn)(int pin, int pud);
    void (*digital_write)(int pin, int value);
    int (*digital_read)(int pin);
    void (*pwm_write)(int pin, int value);
    void (*pwm_set_clock)(int pin, int divisor);
    void (*pwm_set_range)(int pin, unsigned range);
    int (*soft_pwm_create)(int pin, int initial, int range);
    void (*soft_pwm_write)(int pin, int value);
};

// gpio_sim.cpp
extern const gpio_ops_t gpio_sim_ops;
// gpio_none.cpp
extern const gpio_ops_t gpio_none_ops;
// gpio_board.cpp: the board library's own functions, or null when it is not
// built in or cannot be loaded.
const gpio_ops_t* gpio_board_ops();
bool gpio_board_built();
// gpio_sim.cpp
void gpio_sim_set_trace_file(const std::string& path);
