// Queries of the sim GPIO backend, for tests and the demo: every pin's
// state, every call with its monotonic time, inputs set from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpio_constants.h"

namespace gpio_sim {

struct Call {
    int64_t t_ms;     // monotonic clock
    std::string op;   // the function's name, e.g. "pwmWrite"
    int pin;          // -1 for wiringPiSetup
    int value;        // the second argument (mode, level, count ...), or 0
    int extra;        // softPwmCreate's range, else 0
};

struct PinState {
    int mode = -1;
    int pud = PUD_OFF;
    int level = LOW;       // last written output level or set input level
    int pwm_value = 0;     // hardware PWM count
    unsigned pwm_range = 1024;
    int pwm_clock = 0;
    bool soft_pwm = false;
    int soft_value = 0;
    int soft_range = 0;
};

// The history in memory holds the latest calls only: a controller that
// runs in simulation for hours is driven many times a second, and the
// trace file, not this, keeps every call.
constexpr size_t kHistoryMax = 65536;

void reset();                       // forget every pin and the history
void set_input(int pin, int level); // what digitalRead will return
PinState pin(int pin);
// The latest kHistoryMax calls at most, in order.
std::vector<Call> history();
// Calls of one operation on one pin, in order.
std::vector<Call> history(const std::string& op, int pin);
// Monotonic time of the first call of op on pin with this value, or -1.
int64_t first_time(const std::string& op, int pin, int value);
// Wakes when the history grows; returns false on timeout.
bool wait_for(const std::string& op, int pin, int value, int timeout_ms);

}  // namespace gpio_sim
