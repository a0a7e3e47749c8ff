// The three worker threads of device control: the control watchdog
// (worker 0), the fast tick (worker 4) and the steering smoothing
// (worker 6). Each is a loop around a pass function that owns no sleep.
#pragma once

#include <cstdint>

// Watchdog: runs the serial loop of the serial models, asks for a low
// real-time priority (logged once when refused), then for ever either
// counts the silence (100 ms) or, while automatic mode is on, gives the
// sequence its 20 ms tick.
void* thread_exit_time(void* arg);
// One 100 ms tick: counts under g_exit_count_mutex, drives pin 6 of type
// 204, and stops the device once per silence: on the fifth tick without a
// command, or on the first tick 500 ms after it when fewer came; never
// sooner than 400 ms after it.
void watchdog_tick(void);
// The tick at a given monotonic time (watchdog_tick reads the clock).
void watchdog_tick_at(int64_t now_ms);
// The watchdog starts counting at now_ms: a silence never counts from
// before it (no command yet, or one before the watchdog started).
void watchdog_start_at(int64_t now_ms);
// The least time from the driver's last command to the watchdog's stop,
// and the time after which a tick always stops (however few came since).
constexpr int kWatchdogStopMinMs = 400;
constexpr int kWatchdogStopMs = 500;
// One pass of the watchdog loop after its wait: the sequence tick when
// automatic mode is on (the count does not move), else watchdog_tick.
void watchdog_pass(bool automatic);

// Fast tick: the fast input read, then every 5 ms the verification count.
void* thread_time_calculation(void* arg);
// The counting part of one fast tick (after its wait).
void fast_tick_pass(void);

// Steering smoothing: every 25 ms the smoothing function of the type's
// steering-wheel row; returns at once for types without one.
void* thread_steering_control(void* arg);
// One steering tick; false when the device type has no steering-wheel row.
bool steering_control_process(void);

// Tests only: watchdog and steering state as at start.
void control_threads_reset_for_test(void);
