/*
 * Drives the speed controller on PWM 21 and the steering servo on PWM 2 for type 107. Phone
 * commands (car0107_control_change) and steering-wheel commands
 * (car0107_control_steering_change_process) update a state machine in s_esc and the control state
 * under s_car0107_hw_mutex, then wake a dedicated pthread. That thread calls
 * car0107_esc_thread_pass every 20 ms, or every 10 ms while braking, which steps the wheel's
 * speed, moves the pulse width toward its target and writes it. A phone stop or reverse while
 * moving forward passes through an 1100 us brake and a 40 ms neutral hold, and drive requests that
 * arrive during the hold are queued and replayed after it. The ESC thread starts lazily on the
 * first command or stop; the idle monitor, started by car0107_idle_startup on a one-thread pool,
 * nudges the steering after a long idle stretch, and car0107_idle_thread_close stops both.
 */
#include "control/models/car0107.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include "control/outputs.h"
#include "control/models/wheel_smoothing.h"
#include "core/thread_pool.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

namespace {

// Pulse widths are in microseconds; kNeutralUs and kBrakeUs go out as counts 75 and 55 (see
// count_of).
constexpr int kNeutralUs = 1500;
constexpr int kBrakeUs = 1100;
// kBrakeMs is the least brake time before a stop's neutral hold, and kReverseBrakeMs the least
// before a reverse; both also need two brake ticks (brake_done).
constexpr int kBrakeMs = 100;
constexpr int kReverseBrakeMs = 50;
// The neutral hold after any brake; drive requests made during it are queued.
constexpr int kUnlockMs = 40;
// Waits of the ESC thread between passes: kBrakeTickMs while in either brake state, kTickMs
// otherwise.
constexpr int kTickMs = 20;
constexpr int kBrakeTickMs = 10;

// Guards s_esc, the control state and every write to PWM 21 and PWM 2.
// Taken after g_exit_count_mutex (the watchdog's stop holds it).
std::mutex s_car0107_hw_mutex;
// The speed controller's state machine; its state, widths, direction and timers change only under
// the hw mutex.
car0107_esc_t s_esc;

// Control state (under the hw mutex).
int s_control_source = 0;  // 0 none, 1 phone, 2 steering wheel
int s_speed_timeout = 0;   // speed-controller ticks
// s_target_speed is the wheel's requested speed, at most 100 for mode 1 and 80 for mode 2;
// s_current_speed follows it one ESC pass at a time.
int s_current_speed = 0;
int s_target_speed = 0;
int s_speed_mode = 0;      // wheel: 1 reverse, 2 forward, 0 none
wheel_steering_t s_wheel;  // wheel steering; its timeout counts 25 ms ticks
// The phone's last mode-1 (forward) and mode-2 (reverse) values, kept across messages; a decision
// looks at both, and s_phone_last_mode picks one when both are above 52.
int s_phone_mode1_val = 0;
int s_phone_mode2_val = 0;
int s_phone_last_mode = 0;
// Set by every command and by the end of an idle nudge; the idle monitor measures idle time from
// it, and 0 means no control yet.
int64_t s_last_control_ms = 0;  // monotonic

// The thread.
std::mutex s_esc_start_mutex;
pthread_t s_esc_thread;
// 1 while the thread should keep running; it is cleared before the join so the thread's wait
// predicate ends the loop.
std::atomic<int> s_esc_thread_run{0};
int s_esc_thread_started = 0;  // under s_esc_start_mutex
// Mirrors s_esc_thread_started for esc_wake and car0107_settle_after_stop, which read it without
// the start mutex.
std::atomic<bool> s_esc_thread_exists{false};
std::mutex s_esc_wake_mutex;
// Waits on the steady clock. Never destroyed: the thread may still wait
// on it while the process exits.
std::condition_variable& s_esc_wake_cond = *new std::condition_variable;
// Set by esc_wake so that a wake-up arriving between passes is not lost.
bool s_esc_woken = false;  // under s_esc_wake_mutex

// Clock for the state machine's deadlines; tests replace it.
std::atomic<int64_t (*)(void)> s_clock{get_monotonic_millis};
// False in tests: neither the ESC thread nor the idle pool is started, so nothing ticks on its
// own.
std::atomic<bool> s_use_threads{true};

// The idle monitor.
struct idle_ctx_t {
    // mu guards every field here; the monitor checks stop_flag under it between sleeps.
    std::mutex mu;
    thread_pool_t* pool = nullptr;
    bool stop_flag = false;
    bool pool_open = false;
    // Alternates the nudge's side, starting with left.
    int nudge_left_next = 1;
    int64_t nudge_end_ms = 0;  // a nudge holds the steering until then
};
idle_ctx_t s_idle_ctx;

int64_t now_ms() { return s_clock.load()(); }

// Clamps to 1000..2000 us and divides by 20; for example, 1630 us becomes count 81.
int count_of(int us) { return std::clamp(us, 1000, 2000) / 20; }

// One tick's writes to PWM 21: a value written twice in a row within the
// same tick goes out once.
struct esc_writer_t {
    int last = -1;
    void operator()(int count)
    {
        if (count == last)
            return;
        pwmWrite(21, count);
        last = count;
    }
};

// An unconditional write, for entries that must reach the ESC at once, outside a tick.
void write21(int count) { pwmWrite(21, count); }

// Pulse width of a command; val 52 or less is neutral.
int pulse_of(int dir, int val)
{
    if (val <= 52 || (dir != 1 && dir != 2))
        return kNeutralUs;
    const int x = s_control_source == 1 ? (std::min(val, 200) - 53) * 140 / 147
                                        : (std::min(val, 150) - 53) * 140 / 97;
    return dir == 1 ? 1560 + x : 1440 - x;
}

// Drops the queued request and every brake and hold timer; state, widths and direction are left to
// the caller.
void clear_timers(car0107_esc_t& e)
{
    e.queued_dir = e.queued_val = 0;
    e.brake_phase = 0;
    e.phase_deadline_ms = 0;
    e.brake_ticks = 0;
    e.unlock_deadline_ms = 0;
    e.brake_start_ms = 0;
}

// Counts as forward: a forward state, an active forward ramp, or any width above 1550 us whatever
// the state. A stop then brakes instead of going straight to neutral.
bool moving_forward_for_stop(const car0107_esc_t& e)
{
    return e.state == ESC_FORWARD ||
           (e.state == ESC_RAMP && e.dir == 1 && (e.active == 1 || e.brake_phase == 2)) || e.current_us > 1550;
}

// A low forward value from the phone also counts a brake in progress (on its
// way to neutral or to reverse) as moving forward, so the stop wins over it.
bool phone_moving_forward(const car0107_esc_t& e)
{
    return e.state == ESC_BRAKE_THEN_NEUTRAL || e.state == ESC_BRAKE_THEN_REVERSE || moving_forward_for_stop(e);
}

// ---- named entries (hw mutex held) ----

void brake_now()
{
    car0107_esc_t& e = s_esc;
    // A repeated stop keeps the running brake: its deadline and tick count are not restarted.
    if (e.state == ESC_BRAKE_THEN_NEUTRAL) {
        write21(count_of(kBrakeUs));
        e.current_us = kBrakeUs;
        return;
    }
    const int64_t now = now_ms();
    // A fresh brake needs at least two ticks and kBrakeMs, drops any queued request, and records
    // brake_start_ms so that a reverse request can reuse this brake.
    e.queued_dir = e.queued_val = 0;
    e.brake_phase = 2;
    e.state = ESC_BRAKE_THEN_NEUTRAL;
    e.active = 0;
    e.phase_deadline_ms = now + kBrakeMs;
    e.current_us = e.target_us = kBrakeUs;
    e.brake_ticks = 2;
    e.unlock_deadline_ms = 0;
    e.brake_start_ms = now;
    write21(count_of(kBrakeUs));
}

// Sets neutral without writing: the caller writes 1500 us itself, or leaves it to the next
// esc_tick.
void neutral_now()
{
    car0107_esc_t& e = s_esc;
    e.state = ESC_NEUTRAL;
    e.current_us = e.target_us = kNeutralUs;
    e.dir = 0;
    clear_timers(e);
}

void start_ramp(int dir, int val)
{
    car0107_esc_t& e = s_esc;
    const int old = e.state;
    e.dir = dir;
    clear_timers(e);
    e.last_dir = dir;
    e.target_us = pulse_of(dir, val);
    e.state = ESC_RAMP;
    e.active = 1;
    // From NEUTRAL the width jumps straight to the target. A reverse ramp from any other state
    // starts at 1500 us. A forward ramp from another state rises from the present width, for
    // example from 1300 us in reverse by 4 us per tick.
    if (old == ESC_NEUTRAL)
        e.current_us = e.target_us;
    else if (dir == 2)
        e.current_us = kNeutralUs;
}

// The phone skips the ramp: the full width goes out at once, and the state becomes FORWARD or
// REVERSE straight away.
void phone_direct_pwm(int dir, int val)
{
    car0107_esc_t& e = s_esc;
    const int old = e.state;
    const int old_last_dir = e.last_dir;
    if (old == ESC_BRAKE_THEN_NEUTRAL || old == ESC_BRAKE_THEN_REVERSE)
        my_zlog_info("car0107 ESC cancel old brake/neutral timer");
    e.dir = dir;
    clear_timers(e);
    e.last_dir = dir;
    const int p = pulse_of(dir, val);
    e.target_us = p;
    e.state = dir == 1 ? ESC_FORWARD : ESC_REVERSE;
    e.active = 1;
    write21(count_of(p));
    // Rounds down to the 20 us step actually written, so 1630 us is stored as 1620 us, and later
    // steps start from what the ESC received.
    e.current_us = p / 20 * 20;
    if (dir == 1 && old == ESC_NEUTRAL)
        my_zlog_info("car0107 ESC NEUTRAL -> FORWARD DIRECT PWM (%dus)", e.current_us);
    else if (dir == 1 && old_last_dir == 2)
        my_zlog_info("car0107 ESC REVERSE -> FORWARD DIRECT PWM (%dus)", e.current_us);
    else if (dir == 2 && old == ESC_NEUTRAL)
        my_zlog_info("car0107 ESC NEUTRAL -> REVERSE_DIRECT_PWM (%dus)", e.current_us);
}

void esc_request(int dir, int val)
{
    car0107_esc_t& e = s_esc;
    // During either brake a stop is ignored. Otherwise it brakes when moving forward, or goes to
    // neutral for the next tick to write.
    if (val <= 52 || dir == 0) {
        if (e.state == ESC_BRAKE_THEN_NEUTRAL || e.state == ESC_BRAKE_THEN_REVERSE)
            return;
        if (moving_forward_for_stop(e))
            brake_now();
        else
            neutral_now();
        return;
    }
    if (dir != 1 && dir != 2)
        return;
    switch (e.state) {
    case ESC_NEUTRAL:
        start_ramp(dir, val);
        break;
    case ESC_NEUTRAL_UNLOCK:
        // During the neutral hold only the latest request is kept; it is replayed when the hold
        // ends.
        e.queued_dir = dir;
        e.queued_val = val;
        break;
    case ESC_BRAKE_THEN_NEUTRAL:
    case ESC_BRAKE_THEN_REVERSE:
        // Forward out of a brake keeps current_us at the brake width, so the ramp climbs from 1100
        // us by 4 us per tick; reverse ramps from 1500 us.
        if (dir == 1) {
            // the ramp rises from the brake width
            clear_timers(e);
            e.dir = 1;
            e.target_us = pulse_of(1, val);
            e.last_dir = 1;
            e.state = ESC_RAMP;
            e.active = 1;
        } else {
            start_ramp(2, val);
        }
        break;
    case ESC_RAMP:
        if (e.active != 1)
            break;
        // A change of direction restarts the ramp; the same direction only moves the target.
        if (e.dir == 1 && dir == 2)
            start_ramp(2, val);
        else if (e.dir == 2 && dir == 1)
            start_ramp(1, val);
        else
            e.target_us = pulse_of(e.dir, val);
        break;
    case ESC_FORWARD:
    case ESC_REVERSE:
        if (e.state == ESC_REVERSE && dir == 1) {
            start_ramp(1, val);
        } else if (e.state == ESC_FORWARD && dir == 2) {
            start_ramp(2, val);
        } else {
            // Same direction: only the target changes, and esc_tick then moves current_us toward
            // it.
            e.dir = dir;
            e.queued_dir = e.queued_val = 0;
            e.target_us = pulse_of(dir, val);
            e.state = dir == 1 ? ESC_FORWARD : ESC_REVERSE;
        }
        break;
    default:
        break;
    }
}

void move_toward_target(car0107_esc_t& e)
{
    // Reverse moves 2 us per tick and the rest move 4 us; at 20 ms per tick, a forward ramp from
    // 1560 to 1700 us takes 35 ticks, or 700 ms.
    const int step = e.dir == 2 ? 2 : 4;
    if (e.current_us < e.target_us)
        e.current_us = std::min(e.current_us + step, e.target_us);
    else if (e.current_us > e.target_us)
        e.current_us = std::max(e.current_us - step, e.target_us);
}

// True when the brake's minimum ticks and its deadline are both over.
bool brake_done(car0107_esc_t& e, int64_t now)
{
    // With brake_ticks at 2, the first call leaves 1 and returns false; the second reaches 0, and
    // then the deadline decides. Once the count is at 0, only the deadline counts.
    if (e.brake_ticks > 0 && --e.brake_ticks > 0)
        return false;
    return now >= e.phase_deadline_ms;
}

// One step of the state machine, run by each thread pass and once after a phone command made
// outside the brakes.
void esc_tick()
{
    car0107_esc_t& e = s_esc;
    esc_writer_t out;
    const int64_t now = now_ms();
    switch (e.state) {
    case ESC_NEUTRAL:
        e.current_us = e.target_us = kNeutralUs;
        out(count_of(kNeutralUs));
        break;
    case ESC_FORWARD:
    case ESC_REVERSE:
        move_toward_target(e);
        break;
    case ESC_RAMP:
        move_toward_target(e);
        if (e.current_us == e.target_us)
            e.state = e.dir == 1 ? ESC_FORWARD : ESC_REVERSE;
        break;
    case ESC_BRAKE_THEN_NEUTRAL:
        out(count_of(kBrakeUs));
        e.current_us = kBrakeUs;
        if (!brake_done(e, now))
            return;
        // The brake is over; neutral is held for kUnlockMs, and clear_timers also drops any queued
        // request.
        e.state = ESC_NEUTRAL_UNLOCK;
        e.dir = 0;
        clear_timers(e);
        e.current_us = e.target_us = kNeutralUs;
        e.unlock_deadline_ms = now + kUnlockMs;
        out(count_of(kNeutralUs));
        my_zlog_info("car0107 ESC BRAKE_THEN_NEUTRAL -> NEUTRAL_UNLOCK (%dms, keep 1500us)", kUnlockMs);
        break;
    case ESC_BRAKE_THEN_REVERSE:
        // Phase 2 is the brake, timed by its deadline and remaining ticks; phase 0 is the neutral
        // hold that follows, timed by phase_deadline_ms.
        if (e.brake_phase == 2) {
            out(count_of(kBrakeUs));
            e.current_us = kBrakeUs;
            if (!brake_done(e, now))
                return;
            e.brake_phase = 0;
            e.phase_deadline_ms = now + kUnlockMs;
            e.current_us = e.target_us = kNeutralUs;
            out(count_of(kNeutralUs));
            my_zlog_info("car0107 ESC BRAKE_THEN_REVERSE -> NEUTRAL_UNLOCK (%dms)", kUnlockMs);
            return;
        }
        out(count_of(kNeutralUs));
        e.current_us = kNeutralUs;
        if (now < e.phase_deadline_ms)
            return;
        {
            // Reads the queued value before clear_timers erases it. The ramp starts at the target
            // rounded down to 20 us (1351 us starts at 1340 us), or at 1440 us toward a neutral
            // target for a value of 52 or less.
            const int val = e.queued_val;
            clear_timers(e);
            e.dir = e.last_dir = 2;
            e.target_us = pulse_of(2, val);
            const int start = val <= 52 ? 1440 : e.target_us / 20 * 20;
            e.current_us = start;
            e.state = ESC_RAMP;
            e.active = 1;
            out(count_of(start));
            my_zlog_info("car0107 ESC BRAKE_THEN_REVERSE -> RAMP_REVERSE (target %dus, start %dus past deadzone)",
                         e.target_us, start);
        }
        break;
    case ESC_NEUTRAL_UNLOCK:
        out(count_of(kNeutralUs));
        e.current_us = kNeutralUs;
        if (now < e.unlock_deadline_ms)
            break;
        {
            // The queued request is copied before neutral_now clears it, then replayed: the phone
            // gets its full width at once, and the wheel gets a ramp.
            const int qdir = e.queued_dir;
            const int qval = e.queued_val;
            neutral_now();
            my_zlog_info("car0107 ESC NEUTRAL_UNLOCK -> NEUTRAL (keep 1500us continuously)");
            if (qval > 52 && qdir != 0) {
                if (s_control_source == 1)
                    phone_direct_pwm(qdir, qval);
                else
                    start_ramp(qdir, qval);
            }
        }
        break;
    default:
        break;
    }
    // the output rule
    if (e.state == ESC_BRAKE_THEN_NEUTRAL || e.state == ESC_BRAKE_THEN_REVERSE)
        return;
    if (e.state == ESC_NEUTRAL && e.current_us >= 1450 && e.current_us <= 1550) {
        e.current_us = kNeutralUs;
        out(count_of(kNeutralUs));
        return;
    }
    out(count_of(e.current_us));
}

// Caller holds the hw mutex.
void reset_control_state()
{
    s_control_source = 0;
    s_speed_timeout = s_current_speed = s_target_speed = s_speed_mode = 0;
    s_wheel = wheel_steering_t{};
    s_phone_mode1_val = s_phone_mode2_val = s_phone_last_mode = 0;
}

// The brake's deadline counts from reference, so a reused brake ends kReverseBrakeMs after it
// began; r waits in queued_val until the neutral hold after the brake is over.
void enter_brake_then_reverse(int64_t reference, int remaining, int r)
{
    car0107_esc_t& e = s_esc;
    e.target_us = kBrakeUs;
    e.state = ESC_BRAKE_THEN_REVERSE;
    e.active = 0;
    e.queued_dir = 2;
    e.queued_val = r;
    e.brake_phase = 2;
    e.phase_deadline_ms = reference + kReverseBrakeMs;
    e.brake_ticks = remaining;
    e.unlock_deadline_ms = 0;
    e.brake_start_ms = 0;
    write21(count_of(kBrakeUs));
    e.current_us = kBrakeUs;
}

void phone_forward_request(int f)
{
    // During the neutral hold the forward request waits; otherwise the forward width is written at
    // once, even out of a brake.
    if (s_esc.state == ESC_NEUTRAL_UNLOCK) {
        s_esc.queued_dir = 1;
        s_esc.queued_val = f;
        my_zlog_info("car0107 ESC NEUTRAL_UNLOCK queue %s until minimum neutral hold completes", "FORWARD");
        return;
    }
    phone_direct_pwm(1, f);
}

void phone_reverse_request(int r)
{
    car0107_esc_t& e = s_esc;
    const int64_t now = now_ms();
    switch (e.state) {
    case ESC_NEUTRAL_UNLOCK:
        e.queued_dir = 2;
        e.queued_val = r;
        my_zlog_info("car0107 ESC NEUTRAL_UNLOCK queue %s until minimum neutral hold completes", "REVERSE");
        return;
    case ESC_BRAKE_THEN_REVERSE:
        e.queued_val = r;
        return;
    case ESC_BRAKE_THEN_NEUTRAL: {
        my_zlog_info("car0107 ESC BRAKE_THEN_NEUTRAL -> BRAKE_THEN_REVERSE (reuse brake)");
        my_zlog_info("car0107 ESC cancel old brake/neutral timer");
        // Reuses a running stop brake. For example, a brake_now brake (ticks 2) after one tick has
        // done 1 tick, so 1 remains, and its deadline is its start plus 50 ms. A zero start counts
        // from now, with two ticks.
        int64_t reference = e.brake_start_ms;
        int done = 0;
        int remaining = 2;
        if (reference == 0) {
            reference = now;
        } else {
            done = std::max(2 - e.brake_ticks, 0);
            remaining = std::max(2 - done, 0);
        }
        enter_brake_then_reverse(reference, remaining, r);
        my_zlog_info("car0107 ESC reuse current brake: elapsed=%lldms ticks=%d remaining_ticks=%d",
                     static_cast<long long>(now - reference), done, remaining);
        return;
    }
    default:
        break;
    }
    // Reverse while moving forward brakes first; from neutral or reverse, the reverse width goes
    // out at once.
    if (e.state == ESC_FORWARD || (e.state == ESC_RAMP && e.dir == 1)) {
        my_zlog_info("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE");
        my_zlog_info("car0107 ESC cancel old brake/neutral timer");
        enter_brake_then_reverse(now, 2, r);
        return;
    }
    phone_direct_pwm(2, r);
}

// Neither pedal is above 52. Brakes, the hold and neutral are left to run; a pending reverse is
// cancelled to neutral, forward motion brakes, and the rest goes to 1500 us at once.
void phone_no_direction()
{
    car0107_esc_t& e = s_esc;
    switch (e.state) {
    case ESC_BRAKE_THEN_NEUTRAL:
    case ESC_NEUTRAL_UNLOCK:
    case ESC_NEUTRAL:
        return;
    case ESC_BRAKE_THEN_REVERSE:
        my_zlog_info("car0107 ESC cancel old brake/neutral timer (reverse released)");
        break;
    default:
        if (e.state == ESC_FORWARD || (e.state == ESC_RAMP && e.active == 1 && e.dir == 1) || e.current_us > 1550) {
            my_zlog_info("car0107 ESC FORWARD_LOW_VAL_DO_NOT_DRIVE_FORWARD: BRAKE %dus NOW", kBrakeUs);
            brake_now();
            return;
        }
        if (e.state == ESC_REVERSE)
            my_zlog_info("car0107 ESC REVERSE -> NEUTRAL_DIRECT");
        break;
    }
    neutral_now();
    write21(count_of(kNeutralUs));
    e.current_us = kNeutralUs;
}

// ---- thread ----

void esc_wake()
{
    // Without a thread there is nothing to wake.
    if (!s_esc_thread_exists.load())
        return;
    std::lock_guard<std::mutex> lock(s_esc_wake_mutex);
    s_esc_woken = true;
    s_esc_wake_cond.notify_one();
}

void* car0107_esc_thread_main(void*)
{
    while (s_esc_thread_run.load() == 1) {
        // The pass returns the wait before the next pass; a wake or a stop ends the wait early.
        const int wait = car0107_esc_thread_pass();
        std::unique_lock<std::mutex> lock(s_esc_wake_mutex);
        s_esc_wake_cond.wait_for(lock, std::chrono::milliseconds(wait),
                                 [] { return s_esc_woken || s_esc_thread_run.load() != 1; });
        s_esc_woken = false;
    }
    return nullptr;
}

void ensure_started()
{
    // Starts the thread once; a failed create leaves started at 0, so the next command tries
    // again.
    if (!s_use_threads.load())
        return;
    std::lock_guard<std::mutex> lock(s_esc_start_mutex);
    if (s_esc_thread_started)
        return;
    s_esc_thread_run.store(1);
    if (pthread_create(&s_esc_thread, nullptr, car0107_esc_thread_main, nullptr) != 0) {
        s_esc_thread_run.store(0);
        my_zlog_error("car0107 esc thread create failed");
        return;
    }
    s_esc_thread_started = 1;
    s_esc_thread_exists.store(true);
    my_zlog_info("car0107 esc thread started (%dms tick, dedicated pthread)", kTickMs);
}

void esc_thread_close()
{
    pthread_t t;
    {
        std::lock_guard<std::mutex> lock(s_esc_start_mutex);
        if (!s_esc_thread_started)
            return;
        // started is cleared under the start mutex so that a later ensure_started creates a new
        // thread. The notify ends the wait, whose predicate sees run at 0, and the join happens
        // outside both locks.
        s_esc_thread_run.store(0);
        t = s_esc_thread;
        s_esc_thread_started = 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_esc_wake_mutex);
        s_esc_wake_cond.notify_one();
    }
    pthread_join(t, nullptr);
    s_esc_thread_exists.store(false);
    my_zlog_info("car0107 esc thread closed");
}

// The wheel's speed step (hw mutex held, source 2).
void wheel_speed_step()
{
    // Each pass counts down the wheel's speed timeout: 200 after each wheel command, about 4 s of
    // 20 ms passes. At 0 the car stops, and the wheel gives up control only when its steering
    // timeout is also over.
    if (--s_speed_timeout <= 0) {
        s_current_speed = 0;
        esc_request(0, 0);
        if (s_wheel.steering_timeout <= 0)
            s_control_source = 0;
        return;
    }
    int goal = 0;
    int direction = 0;
    switch (s_speed_mode) {
    case 1:
        goal = s_target_speed * 6 / 10;
        direction = 2;
        break;
    case 2:
        goal = s_target_speed;
        direction = 1;
        break;
    // Mode 0 slows by 6 per pass and asks for a stop on every pass.
    case 0:
        if (s_current_speed > 0)
            s_current_speed = std::max(s_current_speed - 6, 0);
        esc_request(0, 0);
        return;
    default:
        return;
    }
    s_current_speed = wheel_speed_approach(s_current_speed, goal);
    if (s_current_speed <= 0)
        esc_request(0, 0);
    else
        esc_request(direction, std::min(s_current_speed * 100 / 160 + 50, 150));
}

void steer_to(int angle)
{
    // Target and current are set alike, so the wheel's smoothing has nothing left to move.
    angle = std::clamp(angle, 0, 180);
    pwmWrite(2, servo_angle_count(angle));
    s_wheel.target_angle = s_wheel.current_angle = angle;
}

void idle_monitor_loop(const car0107_idle_timing_t& timing)
{
    // Sleeps the wait returned by the last idle pass, in 100 ms steps that check stop_flag, and
    // returns once the device type is no longer 107.
    int wait = timing.period_ms;
    for (;;) {
        // in short steps, so a close is seen soon
        for (int left = wait; left > 0; left -= 100) {
            {
                std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
                if (s_idle_ctx.stop_flag)
                    return;
            }
            delay_ms(std::min(left, 100));
        }
        {
            std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
            if (s_idle_ctx.stop_flag)
                return;
        }
        if (g_device_type.load() != 107)
            return;
        wait = car0107_idle_pass(get_monotonic_millis(), timing);
    }
}

}  // namespace

// ---- public ----

void car0107_esc_request(int dir, int val)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    esc_request(dir, val);
}

void car0107_esc_start_ramp(int dir, int val)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    start_ramp(dir, val);
}

void car0107_esc_phone_direct_pwm(int dir, int val)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    phone_direct_pwm(dir, val);
}

bool car0107_esc_is_active(void)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    // Brakes and the hold count as active; in FORWARD, REVERSE or RAMP, only a width outside
    // 1450..1550 us counts.
    switch (s_esc.state) {
    case ESC_BRAKE_THEN_NEUTRAL:
    case ESC_BRAKE_THEN_REVERSE:
    case ESC_NEUTRAL_UNLOCK:
        return true;
    case ESC_NEUTRAL:
        return false;
    default:
        return s_esc.current_us < 1450 || s_esc.current_us > 1550;
    }
}

int car0107_esc_thread_pass(void)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    // The wheel's speed step runs before the tick, so its request is applied in the same pass.
    if (s_control_source == 2)
        wheel_speed_step();
    esc_tick();
    const bool braking = s_esc.state == ESC_BRAKE_THEN_NEUTRAL || s_esc.state == ESC_BRAKE_THEN_REVERSE;
    return braking ? kBrakeTickMs : kTickMs;
}

void car0107_middle_pwm(void)
{
    // The type's stop. Forward motion, including a running brake, brakes toward neutral; anything
    // else resets the ESC to a default-built state and writes 1500 us at once. Both paths clear
    // the control state, which ends wheel speed steps, and centre the steering at count 75.
    ensure_started();
    {
        std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
        car0107_esc_t& e = s_esc;
        const bool forward = e.state == ESC_FORWARD || e.state == ESC_BRAKE_THEN_NEUTRAL ||
                             e.state == ESC_BRAKE_THEN_REVERSE || (e.state == ESC_RAMP && e.dir == 1) ||
                             e.current_us > 1550;
        reset_control_state();
        if (forward) {
            my_zlog_info("car0107 ESC AUTO_STOP FORWARD -> BRAKE_THEN_NEUTRAL (%dus)", kBrakeUs);
            brake_now();
        } else {
            e = car0107_esc_t{};
            write21(count_of(kNeutralUs));
            e.current_us = kNeutralUs;
        }
        pwmWrite(2, 75);
    }
    esc_wake();
}

command_effect_t car0107_control_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    ensure_started();
    const int m = cmd->mode;
    const int v = cmd->val;
    // Only a value that drives or steers is a sign of life: a stop, a
    // centred wheel or a mode it has no use for is none.
    const bool moving = (m == 1 || m == 2) ? v > 52 : (m == 3 || m == 4) && v > 44;
    if (moving)
        devcontrol_alive();
    const command_effect_t effect = moving_if(moving);
    // vc is the value clamped to 0..200 for the pulse and steering maths; the raw v decides the
    // thresholds.
    const int vc = std::clamp(v, 0, 200);
    std::unique_lock<std::mutex> lock(s_car0107_hw_mutex);
    car0107_esc_t& e = s_esc;
    // The phone takes over: the wheel's speed state and steering timeout are zeroed, and the pass
    // skips the wheel step while the source is 1.
    s_control_source = 1;
    s_speed_timeout = s_current_speed = s_target_speed = s_speed_mode = 0;
    s_wheel.steering_timeout = 0;
    s_last_control_ms = now_ms();
    if (m == 3) {
        // Mode 3 steers: 44 or less centres (count 75), above 69 is full (count 100), and in
        // between is angle vc+65, so 50 gives 115 degrees.
        pwmWrite(2, v <= 44 ? 75 : v > 69 ? 100 : servo_angle_count(vc + 65));
        return effect;
    }
    if (m == 4) {
        // Mode 4 mirrors mode 3: above 69 gives count 44, and in between is angle 120-vc, so 50
        // gives 70 degrees.
        pwmWrite(2, v <= 44 ? 75 : v > 69 ? 44 : servo_angle_count(120 - vc));
        return effect;
    }
    if (m != 1 && m != 2)
        return command_effect_t::none;
    bool decide = true;
    if (m == 1) {
        s_phone_mode1_val = vc;
        if (v > 52) {
            s_phone_last_mode = 1;
        } else if (v < 52 && phone_moving_forward(e)) {
            my_zlog_info("car0107 ESC FORWARD STOP mode=1 val=%d: BRAKE %dus for %dms", vc, kBrakeUs, kBrakeMs);
            s_phone_mode1_val = s_phone_mode2_val = s_phone_last_mode = 0;
            brake_now();
            decide = false;
        }
    } else {
        s_phone_mode2_val = vc;
        if (v > 52) {
            s_phone_last_mode = 2;
        } else if (v <= 0 && (e.state == ESC_REVERSE || e.state == ESC_BRAKE_THEN_REVERSE)) {
            my_zlog_info("car0107 ESC REVERSE STOP mode=2 val=0 -> NEUTRAL 1500us");
            s_phone_mode1_val = s_phone_mode2_val = s_phone_last_mode = 0;
            neutral_now();
            write21(count_of(kNeutralUs));
            e.current_us = kNeutralUs;
            // The hw mutex is released before the wake so the woken pass can take it.
            lock.unlock();
            esc_wake();
            return effect;
        }
    }
    if (decide) {
        const int f = s_phone_mode1_val > 52 ? s_phone_mode1_val : 0;
        const int r = s_phone_mode2_val > 52 ? s_phone_mode2_val : 0;
        // With both pedals held, the mode of the last value above 52 wins. A single pedal drives
        // only if it was the last one pressed; otherwise there is no direction.
        if (f && r) {
            if (s_phone_last_mode == 2)
                phone_reverse_request(r);
            else
                phone_forward_request(f);
        } else if (f && s_phone_last_mode == 1) {
            phone_forward_request(f);
        } else if (r && s_phone_last_mode == 2) {
            phone_reverse_request(r);
        } else {
            phone_no_direction();
        }
    }
    // Outside the brakes the change goes out now instead of on the next pass; brakes keep their
    // own 10 ms ticks.
    if (e.state != ESC_BRAKE_THEN_NEUTRAL && e.state != ESC_BRAKE_THEN_REVERSE)
        esc_tick();
    lock.unlock();
    esc_wake();
    return effect;
}

command_effect_t car0107_control_steering_change_process(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    const int mode = cmd->mode;
    const int val = cmd->val;
    // a mode the wheel does not take changes nothing (no source, target
    // or timeout of the wheel comes back over the phone's)
    if (!wheel_takes_mode(mode))
        return command_effect_t::none;
    ensure_started();
    command_effect_t effect = command_effect_t::moving;
    {
        std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
        s_control_source = 2;
        // Each wheel command renews both timeouts to 200.
        s_speed_timeout = s_wheel.steering_timeout = 200;
        s_last_control_ms = now_ms();
        if (mode == 1 || mode == 2) {
            // A speed value of 49 or less stops. Above that, mode 1 scales 50..200 onto 0..100 and
            // mode 2 onto 0..80, so 200 in mode 2 gives 80.
            if (val <= 49) {
                s_speed_timeout = s_current_speed = s_target_speed = s_speed_mode = 0;
                esc_request(0, 0);
                effect = command_effect_t::still;
            } else {
                s_target_speed = (std::min(val, 200) - 50) * (mode == 1 ? 100 : 80) / 150;
                s_speed_mode = mode;
            }
        } else if (wheel_steering_command(s_wheel, mode, val)) {
            pwmWrite(2, 75);
            effect = command_effect_t::still;
        }
    }
    esc_wake();
    return effect;
}

void car0107_steering_smooth_all(void)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    if (s_control_source != 2)
        return;
    int count = 0;
    // s_control_source is passed by address so the step can change it.
    if (wheel_steering_step(s_wheel, s_speed_timeout, &s_control_source, &count) == wheel_steer_t::write)
        pwmWrite(2, count);
}

void car0107_steering_set_angle_sync(int angle)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    steer_to(angle);
}

void car0107_notify_control_activity(void)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    s_last_control_ms = now_ms();
}

int64_t car0107_last_control_ms(void)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    return s_last_control_ms;
}

int car0107_idle_pass(int64_t now, const car0107_idle_timing_t& timing)
{
    int64_t nudge_end = 0;
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        nudge_end = s_idle_ctx.nudge_end_ms;
    }
    // A nudge is in progress: wait out its end, then centre the steering and restart the idle
    // clock at now, so the next nudge needs another full idle stretch.
    if (nudge_end != 0) {
        if (now < nudge_end)
            return static_cast<int>(nudge_end - now);
        car0107_steering_set_angle_sync(90);
        // the next nudge comes after another idle stretch
        {
            std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
            s_last_control_ms = now;
        }
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        s_idle_ctx.nudge_end_ms = 0;
        return timing.period_ms;
    }
    const int64_t last = car0107_last_control_ms();
    // No nudge if there has been no control since start (0), the idle time is too short, or the
    // ESC is still braking or off neutral.
    if (last <= 0 || now - last < timing.idle_ms || car0107_esc_is_active())
        return timing.period_ms;
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        // Nudges alternate between left (115 degrees) and right (65 degrees), starting left, and
        // each holds for timing.nudge_ms.
        left = s_idle_ctx.nudge_left_next != 0;
        s_idle_ctx.nudge_left_next = !left;
        s_idle_ctx.nudge_end_ms = now + timing.nudge_ms;
    }
    const int minutes = static_cast<int>(timing.idle_ms / 60000);
    my_zlog_info("car0107 idle %dmin: nudge steer %s", minutes, left ? "left" : "right");
    car0107_steering_set_angle_sync(left ? 115 : 65);
    return timing.nudge_ms;
}

void car0107_idle_monitor_task(void*)
{
    my_zlog_info("car0107 idle monitor task start");
    idle_monitor_loop(car0107_idle_timing_t{});
    my_zlog_info("car0107 idle monitor task exit");
}

void car0107_idle_startup(int id)
{
    if (id != 107)
        return;
    // With threads, opens the one-thread pool once, clears stop_flag and submits the monitor; in
    // both cases idle time then counts from now.
    if (s_use_threads.load()) {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        if (!s_idle_ctx.pool_open) {
            s_idle_ctx.pool = thread_pool_init(1, 1);
            if (!s_idle_ctx.pool) {
                my_zlog_error("car0107 idle thread pool init failed");
                return;
            }
            s_idle_ctx.pool_open = true;
            my_zlog_info("car0107 idle monitor thread pool opened");
        }
        s_idle_ctx.stop_flag = false;
        if (thread_pool_add_task(s_idle_ctx.pool, car0107_idle_monitor_task, nullptr) != 0)
            my_zlog_error("car0107 idle monitor task submit failed");
    }
    car0107_notify_control_activity();
    my_zlog_info("car0107 idle monitor enabled: steer nudge every %dmin when idle", 5);
}

void car0107_idle_thread_close(void)
{
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        // The idle monitor is stopped before the ESC thread is joined.
        s_idle_ctx.stop_flag = true;
        pool = s_idle_ctx.pool;
        s_idle_ctx.pool = nullptr;
        s_idle_ctx.pool_open = false;
    }
    if (pool)
        thread_pool_destroy(pool);
    esc_thread_close();
    my_zlog_info("car0107 idle monitor and ESC threads closed");
}

void car0107_settle_after_stop(int timeout_ms)
{
    // Waits in 5 ms steps, up to timeout_ms, while the ESC is active and a thread exists to
    // advance it. Then it forces neutral and writes 1500 us, whatever state was reached.
    const int64_t deadline = get_monotonic_millis() + timeout_ms;
    while (car0107_esc_is_active() && s_esc_thread_exists.load() && get_monotonic_millis() < deadline)
        delay_ms(5);
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    if (s_esc.state != ESC_NEUTRAL) {
        neutral_now();
        s_esc.active = 0;
    }
    write21(count_of(kNeutralUs));
}

// A null clock restores the monotonic one.
void car0107_set_clock_for_test(int64_t (*fn)(void)) { s_clock.store(fn ? fn : get_monotonic_millis); }

void car0107_use_threads_for_test(bool use) { s_use_threads.store(use); }

car0107_esc_t car0107_esc_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    return s_esc;
}

void car0107_reset_for_test(void)
{
    {
        // Stops and destroys the idle pool and joins the ESC thread, then restores every state to
        // its start values, including the left-first nudge and a zero last-control time.
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        s_idle_ctx.stop_flag = true;
    }
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        pool = s_idle_ctx.pool;
        s_idle_ctx.pool = nullptr;
        s_idle_ctx.pool_open = false;
    }
    if (pool)
        thread_pool_destroy(pool);
    esc_thread_close();
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mu);
        s_idle_ctx.stop_flag = false;
        s_idle_ctx.nudge_left_next = 1;
        s_idle_ctx.nudge_end_ms = 0;
    }
    std::lock_guard<std::mutex> lock(s_car0107_hw_mutex);
    s_esc = car0107_esc_t{};
    reset_control_state();
    s_last_control_ms = 0;
}
