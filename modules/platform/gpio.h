// The board's wiringPi-compatible GPIO library, as the controller uses it:
// the ten calls, and the choice of backend behind them.
//
// Backends: "board" loads the board's library at run time (only built where
// it was found), "sim" keeps every pin in memory (its queries are in
// platform/gpio_sim.h), "none" has no pins at all (what "board" becomes
// when the library cannot be loaded: set-up fails, reads are low).
#pragma once

#include <string>

#include "platform/gpio_constants.h"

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

enum class Backend { Sim, Board, None };

// Chosen once at start-up from the settings (tests switch between runs).
void select_backend(Backend backend);
// What was selected ("board" stays Board even when its library is missing).
Backend backend();
// True when the board library was found at build time.
bool board_backend_built();
// JSON-lines trace of every call ("" = none). Sim backend only.
void set_trace_file(const std::string& path);
// Level 0 on every pin now in output mode and value 0 on every software-PWM
// channel created, whichever code set them up (a process that ends).
void all_outputs_off(void);

}  // namespace gpio
