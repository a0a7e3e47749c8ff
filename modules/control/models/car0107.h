// The sports hatchback (0107): an electronic speed controller on PWM 21
// (1500 us neutral, longer forward, shorter reverse, a short pulse after
// forward motion brakes) and the steering servo on PWM 2.
//
// The speed controller's pulses go through one state machine: it brakes
// before it reverses, holds neutral for 40 ms after every brake and keeps
// commands that arrive during that hold until it ends. A thread of its own
// advances it every 20 ms (10 ms while braking); the phone and the wheel
// change it through the operations below. An idle monitor nudges the
// steering left and right after five idle minutes.
//
// All deadlines are on the monotonic clock: a wall-clock step must not
// hold the brake for the length of the step.
#pragma once

#include <cstdint>

#include "core/device_state.h"

// States of the speed controller.
enum car0107_esc_state_t {
    ESC_NEUTRAL = 0,
    ESC_FORWARD = 1,
    ESC_REVERSE = 2,
    ESC_BRAKE_THEN_NEUTRAL = 3,
    ESC_BRAKE_THEN_REVERSE = 4,
    ESC_NEUTRAL_UNLOCK = 5,
    ESC_RAMP = 6,
};

struct car0107_esc_t {
    int state = ESC_NEUTRAL;
    int active = 0;  // 1 while a drive pulse is commanded
    int current_us = 1500;
    int target_us = 1500;
    int dir = 0;  // 1 forward, 2 reverse, 0 none
    int queued_dir = 0;
    int queued_val = 0;
    int brake_phase = 0;  // BRAKE_THEN_REVERSE: 2 braking, 0 neutral part
    int64_t phase_deadline_ms = 0;
    int brake_ticks = 0;
    int64_t unlock_deadline_ms = 0;
    int last_dir = 0;
    int64_t brake_start_ms = 0;
};

// Drive (message 3 and automatic sequences), wheel input (message 6),
// the 25 ms steering tick, and the stop (set-up and device_stop).
// The drive and the wheel take modes 1 to 4 (another: none, and the wheel
// changes nothing); moving for a value that drives or steers, still for a
// stop, a brake or a centre. The drive resets the watchdog's count for a
// moving one only.
command_effect_t car0107_control_change(pwm_ctrl_t* cmd);
command_effect_t car0107_control_steering_change_process(pwm_ctrl_t* cmd);
void car0107_steering_smooth_all(void);
void car0107_middle_pwm(void);

// Speed-controller operations, each taking the lock itself.
void car0107_esc_request(int dir, int val);
void car0107_esc_start_ramp(int dir, int val);
void car0107_esc_phone_direct_pwm(int dir, int val);
bool car0107_esc_is_active(void);

// One pass of the speed-controller thread: the wheel's speed step, then
// one tick of the machine. Returns the wait before the next pass (10 ms
// while braking, else 20 ms).
int car0107_esc_thread_pass(void);

// Steering servo to an angle (limited to 0..180) and both angle fields.
void car0107_steering_set_angle_sync(int angle);
void car0107_notify_control_activity(void);
int64_t car0107_last_control_ms(void);

// The idle monitor: set-up (id 107), its task, and its close.
struct car0107_idle_timing_t {
    int64_t idle_ms = 300000;  // idleness before a nudge
    int period_ms = 10000;     // between checks
    int nudge_ms = 450;        // how long a nudge holds the steering
};
void car0107_idle_startup(int id);
void car0107_idle_monitor_task(void* arg);
void car0107_idle_thread_close(void);
// One step of the monitor at monotonic time now_ms; returns the wait
// before the next step.
int car0107_idle_pass(int64_t now_ms, const car0107_idle_timing_t& timing);

// The stop of a process that is ending: after the stop's brake, waits (up
// to timeout_ms) for the speed controller to reach neutral, and forces it
// there if it has not, so the last pulse on PWM 21 is the neutral.
void car0107_settle_after_stop(int timeout_ms);

// Tests only. The clock (monotonic ms) of every deadline; whether the
// speed controller and the idle monitor get their threads (without them,
// tests call the pass functions); the record now; everything as at start.
void car0107_set_clock_for_test(int64_t (*now_ms)(void));
void car0107_use_threads_for_test(bool use);
car0107_esc_t car0107_esc_for_test(void);
void car0107_reset_for_test(void);
