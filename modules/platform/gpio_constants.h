// wiringPi's constants: pin modes, levels, pulls. Their own header, so that
// the backends behind platform/gpio.h use them without including it.
#pragma once

constexpr int INPUT = 0;
constexpr int OUTPUT = 1;
constexpr int PWM_OUTPUT = 2;
constexpr int GPIO_CLOCK = 3;
constexpr int SOFT_PWM_OUTPUT = 4;
constexpr int LOW = 0;
constexpr int HIGH = 1;
constexpr int PUD_OFF = 0;
constexpr int PUD_DOWN = 1;
constexpr int PUD_UP = 2;
