// The only sleeps of the program, and its two clocks.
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

// A start-up wait or retry pause, scaled by the "startup_wait_scale"
// setting (periodic ticks never go through here).
void delay_startup_ms(int ms);
