// The only sleeps of the program, and its two clocks. They sit at the
// bottom layer so that the platform's own waits (the command runner's)
// go through them too; core/timeutil.h adds the start-up wait.
#pragma once

#include <cstdint>

// One relative sleep each; a sleep cut short by a signal is not resumed.
void delay_ms(int ms);
void delay_s(int s);
void delay_us(int us);

// Sleeps until the monotonic clock reads `due_ms`; returns at once when it
// already has.
void delay_until_ms(int64_t due_ms);
// When the tick after one due at `due_ms` is due: one period later, so a
// late wake-up does not push back the ticks that follow; a tick already
// past at `now_ms` is not made up for, the next one is due now.
int64_t next_tick_ms(int64_t due_ms, int period_ms, int64_t now_ms);

// Wall clock in milliseconds since the epoch (follows clock changes), or -1.
int64_t get_current_time_millis(void);
// Monotonic milliseconds, for intervals and timeouts.
int64_t get_monotonic_millis(void);
