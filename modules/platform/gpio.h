// The board's wiringPi-compatible GPIO library, as the controller uses it.
//
// Two backends: "board" loads the board's library at run time (only built
// where it was found), "sim" keeps every pin in memory, records each call
// and can append it to a JSON-lines trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// wiringPi's constants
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

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmWrite(int pin, int value);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
int softPwmCreate(int pin, int initial, int range);
void softPwmWrite(int pin, int value);

namespace gpio {

enum class Backend { Sim, Board };

// Chosen once at start-up from the settings.
void select_backend(Backend backend);
Backend backend();
// True when the board library was found at build time.
bool board_backend_built();
// JSON-lines trace of every call ("" = none). Sim backend only.
void set_trace_file(const std::string& path);

}  // namespace gpio

// Queries of the sim backend, for tests and the demo.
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

void reset();                       // forget every pin and the history
void set_input(int pin, int level); // what digitalRead will return
PinState pin(int pin);
std::vector<Call> history();
// Calls of one operation on one pin, in order.
std::vector<Call> history(const std::string& op, int pin);
// Monotonic time of the first call of op on pin with this value, or -1.
int64_t first_time(const std::string& op, int pin, int value);
// Wakes when the history grows; returns false on timeout.
bool wait_for(const std::string& op, int pin, int value, int timeout_ms);

}  // namespace gpio_sim
