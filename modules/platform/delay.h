// The only sleeps of the program, and its two clocks. They sit at the
// bottom layer so that the platform's own waits (the command runner's)
// go through them too; core/timeutil.h adds the start-up wait.
#pragma once

#include <cstdint>

// One relative sleep each; a sleep cut short by a signal is not resumed.
void delay_ms(int ms);
void delay_s(int s);
void delay_us(int us);

// Wall clock in milliseconds since the epoch (follows clock changes), or -1.
int64_t get_current_time_millis(void);
// Monotonic milliseconds, for intervals and timeouts.
int64_t get_monotonic_millis(void);
