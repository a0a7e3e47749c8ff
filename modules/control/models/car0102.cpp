/*
 * Drives the small racer's motor and steering servo from two sources, and runs a timed sequence on
 * software PWM outputs 5 and 7. Phone commands write PWM 21 and PWM 2 at once from fixed bands.
 * Wheel commands only store targets and a 200-tick lapse, which car0102_steering_smooth_all
 * approaches on each tick; all drive state sits under one hardware mutex. The pin-27 sequence is a
 * state machine in a shared context under its own lock: startup creates a task that runs a pass,
 * sleeps 10 ms and repeats, a trigger moves seq_state from 1 to 2, and each pass walks the phases.
 * Close sets stop_flag before it destroys the pool, so the task's next pass returns false.
 */
#include "control/models/car0102.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "control/outputs.h"
#include "control/models/wheel_smoothing.h"
#include "core/thread_pool.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

namespace {

// ---- drive ----

std::mutex s_car0102_hw_mutex;
// The steering tick returns at once unless this is 2, so the phone (1) keeps its outputs however
// the wheel's lapse stands.
int s_control_source = 0;  // 0 none, 1 phone, 2 steering wheel
int s_target_speed = 0;
int s_current_speed = 0;
int s_speed_mode = 0;  // 0 none, 1 forward, 2 back
// Ticks left of the wheel's speed, set to 200 by a wheel command and counted down by the tick; at
// 0 or below the motor is held stopped.
int s_speed_timeout = 0;
wheel_steering_t s_wheel;  // the wheel's steering fields

void direction_pin(int level) { device_pin_command(g_device_type.load(), 26, level); }

// Caller holds the hw mutex.
void motor_stopped()
{
    // Direction low with count 0 is at rest in the back convention, whatever direction was set
    // before.
    direction_pin(LOW);
    pwmWrite(21, 0);
}

// ---- pin-27 sequence ----

enum phase_t { kStartPulse, kIdle, kSeq1, kSeq2, kSeq3 };

struct pin27_ctx_t {
    std::mutex mu;
    thread_pool_t* pool = nullptr;
    // The pass moves 0 to 1 when the start pulse ends, 2 to 3 when a sequence begins and 3 back to
    // 1 when it ends; the trigger moves 1 to 2.
    int seq_state = 0;  // 0 not ready, 1 idle, 2 triggered, 3 running
    bool ready = false;
    bool stop_flag = false;
    int64_t last_trigger_ms = 0;  // monotonic; 0 for none
    // where the task is, and when its current phase ends
    phase_t phase = kStartPulse;
    bool phase_begun = false;
    int64_t phase_end_ms = 0;
    bool task_running = false;  // a task exists (thread or, in tests, the caller)
};
pin27_ctx_t s_pin27_ctx;

// Read only by now_ms for the trigger's once-a-second rule; the task's phases read
// get_monotonic_millis directly.
std::atomic<int64_t (*)(void)> s_clock{get_monotonic_millis};
// When false, pin27_create_task only marks a task as running and tests drive car0102_pin27_pass
// themselves.
std::atomic<bool> s_pin27_threads{true};

int64_t now_ms() { return s_clock.load()(); }

bool pin27_pass_locked(pin27_ctx_t& c, int64_t now, bool live_clock);

// The clock is read once the lock is held, and each phase is counted from
// its own writes, so neither a wait for the lock nor a preemption before a
// write shortens a pulse.
void pin27_task_function(void* arg)
{
    // The task reads nothing from its argument, so it is freed before the loop starts.
    std::free(arg);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
            if (!pin27_pass_locked(s_pin27_ctx, get_monotonic_millis(), true))
                return;
        }
        // The sleep is outside the lock, so triggers and close can take it between passes.
        delay_ms(10);
    }
}

// Caller holds the context lock. 0 when the task runs.
int pin27_create_task()
{
    if (!s_pin27_threads.load()) {
        s_pin27_ctx.task_running = true;
        s_pin27_ctx.phase = kStartPulse;
        s_pin27_ctx.phase_begun = false;
        return 0;
    }
    int* arg = static_cast<int*>(std::malloc(sizeof(int)));
    if (!arg) {
        my_zlog_error("car0102 pin27 thread arg alloc failed");
        return -1;
    }
    *arg = 1;
    thread_pool_t* pool = thread_pool_init(1, 1);
    if (!pool) {
        my_zlog_error("car0102 pin27 thread_pool_init failed");
        std::free(arg);
        return -1;
    }
    // Reset before the task is added, so every new task begins with the start-up pulse.
    s_pin27_ctx.phase = kStartPulse;
    s_pin27_ctx.phase_begun = false;
    s_pin27_ctx.task_running = true;
    if (thread_pool_add_task(pool, pin27_task_function, arg) != 0) {
        my_zlog_error("car0102 pin27 thread_pool_add_task failed");
        // Cleared on failure, so a later startup or trigger can try to create the task again.
        s_pin27_ctx.task_running = false;
        thread_pool_destroy(pool);
        std::free(arg);
        return -1;
    }
    s_pin27_ctx.pool = pool;
    my_zlog_info("car0102 pin27 thread pool opened");
    return 0;
}

void outputs_5_7(int v5, int v7)
{
    softPwmWrite(5, v5);
    softPwmWrite(7, v7);
}

}  // namespace

// Example: val 100 finds {110, 300} first and gives 300; val 250 is clamped to 200 and gives 0,
// the hardest forward; below 50 gives 1000, at rest.
int car0102_mode_1_flont(int val)
{
    val = std::min(val, 200);
    if (val < 50)
        return 1000;
    static const struct {
        int upto;
        int count;
    } bands[] = {{60, 450}, {70, 400}, {90, 350}, {110, 300}, {130, 250}, {150, 200},
                 {160, 150}, {170, 100}, {190, 50}, {200, 0}};
    for (const auto& b : bands)
        if (val <= b.upto)
            return b.count;
    return 0;
}

// Example: val 135 finds {140, 375} and gives 375; below 50 gives 0, at rest, and 50 already gives
// 300.
int car0102_mode_2_back(int val)
{
    val = std::min(val, 200);
    if (val < 50)
        return 0;
    static const struct {
        int upto;
        int count;
    } bands[] = {{110, 300}, {120, 325}, {130, 350}, {140, 375}, {160, 400},
                 {170, 425}, {180, 450}, {190, 475}, {200, 600}};
    for (const auto& b : bands)
        if (val <= b.upto)
            return b.count;
    return 600;
}

command_effect_t car0102_speed_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    std::lock_guard<std::mutex> lock(s_car0102_hw_mutex);
    // The phone takes over: source 1 makes the steering tick return at once, and the wheel's speed
    // ramp starts again from 0.
    s_current_speed = 0;
    s_control_source = 1;
    s_speed_timeout = 0;
    s_wheel.steering_timeout = 0;
    const int val = cmd->val;
    switch (cmd->mode) {
    case 1:
        direction_pin(HIGH);
        // val 0 also drops the direction pin low; vals from 1 to 49 keep it high and write the
        // band's 1000, which is also at rest.
        if (val == 0)
            motor_stopped();
        else
            pwmWrite(21, car0102_mode_1_flont(val));
        // below 50 both bands hold the motor stopped
        return moving_if(val >= 50);
    case 2:
        direction_pin(LOW);
        pwmWrite(21, car0102_mode_2_back(val));
        return moving_if(val >= 50);
    case 3:
        // Centre 75 below 45 and full 100 above 69; in between, for example, val 60 gives
        // servo_angle_count(117). Mode 4 mirrors this with 123 - val and a full lock of 50.
        pwmWrite(2, val < 45 ? 75 : val > 69 ? 100 : servo_angle_count(val + 57));
        return moving_if(val >= 45);
    case 4:
        pwmWrite(2, val < 45 ? 75 : val > 69 ? 50 : servo_angle_count(123 - val));
        return moving_if(val >= 45);
    default:
        return command_effect_t::none;
    }
}

// The direction pin is left as it is; PWM 21 at 0 and steering at centre 75.
void car0102_speed_stop(void)
{
    std::lock_guard<std::mutex> lock(s_car0102_hw_mutex);
    s_wheel = wheel_steering_t{};
    s_control_source = 0;
    s_target_speed = s_current_speed = 0;
    s_speed_mode = 0;
    s_speed_timeout = 0;
    pwmWrite(21, 0);
    pwmWrite(2, 75);
}

command_effect_t car0102_control_steering_change_process(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    const int mode = cmd->mode;
    const int val = cmd->val;
    // a mode the wheel does not take changes nothing: it must not bring
    // back the wheel's old targets over the phone's
    if (!wheel_takes_mode(mode))
        return command_effect_t::none;
    std::lock_guard<std::mutex> lock(s_car0102_hw_mutex);
    s_control_source = 2;
    s_speed_timeout = s_wheel.steering_timeout = 200;  // 5 s of ticks
    if (mode == 1 || mode == 2) {
        s_speed_mode = mode;
        if (val < 50) {
            s_target_speed = s_current_speed = 0;
            s_speed_mode = 0;
            motor_stopped();
            return command_effect_t::still;
        }
        // Example: val 120 gives a forward target of 80, or a back target of 60.
        if (mode == 1)
            s_target_speed = val <= 200 ? val - 40 : 160;
        else
            s_target_speed = val <= 200 ? (val - 40) * 3 / 4 : 80;
        return command_effect_t::moving;
    }
    // A true return means the wheel asked for centre, so 75 is written here.
    if (wheel_steering_command(s_wheel, mode, val)) {
        pwmWrite(2, 75);
        return command_effect_t::still;
    }
    return command_effect_t::moving;
}

void car0102_steering_smooth_all(void)
{
    std::lock_guard<std::mutex> lock(s_car0102_hw_mutex);
    if (s_control_source != 2)
        return;
    // Once the speed lapses, the motor is stopped on every tick, and source 2 is dropped only
    // after the steering timeout has lapsed as well.
    if (--s_speed_timeout <= 0) {
        s_current_speed = 0;
        motor_stopped();
        if (s_wheel.steering_timeout <= 0) {
            s_control_source = 0;
            return;
        }
    } else if (s_speed_mode == 1) {
        s_current_speed = wheel_speed_approach(s_current_speed, s_target_speed);
        if (s_current_speed <= 0) {
            motor_stopped();
        } else {
            direction_pin(HIGH);
            // Example: a current speed of 80 gives count 600; 160 gives 200, near the hardest
            // forward.
            pwmWrite(21, 1000 - 5 * s_current_speed);
        }
    } else if (s_speed_mode == 2) {
        // Back only approaches 60% of the target; a speed of 36 writes (36 + 50) * 2 = 172.
        s_current_speed = wheel_speed_approach(s_current_speed, s_target_speed * 6 / 10);
        direction_pin(LOW);
        pwmWrite(21, s_current_speed <= 0 ? 0 : (s_current_speed + 50) * 2);
    } else if (s_speed_mode == 0) {
        // Without a speed mode, the speed decays 6 per tick, and the motor is stopped once it
        // reaches 0.
        if (s_current_speed > 0)
            s_current_speed = std::max(s_current_speed - 6, 0);
        if (s_current_speed == 0)
            motor_stopped();
    }
    int count = 0;
    // The step gets the speed timeout and may change the source; PWM 2 is written only when it
    // returns write.
    if (wheel_steering_step(s_wheel, s_speed_timeout, &s_control_source, &count) == wheel_steer_t::write)
        pwmWrite(2, count);
}

void car0102_pin27_startup(int id)
{
    if (id != 102)
        return;
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
        // Checked under the lock, so a startup never creates a second task.
        if (!s_pin27_ctx.task_running)
            rc = pin27_create_task();
    }
    if (rc != 0)
        my_zlog_error("car0102 pin27 startup failed");
}

namespace {

// Caller holds the context lock. With `live_clock` a phase ends counted
// from the clock read after its writes; otherwise from `now`.
bool pin27_pass_locked(pin27_ctx_t& c, int64_t now, bool live_clock)
{
    // With the live clock, the end is counted from a clock read taken after the outputs just
    // written.
    auto begin_phase = [&](phase_t phase, int64_t length_ms) {
        c.phase = phase;
        c.phase_end_ms = (live_clock ? get_monotonic_millis() : now) + length_ms;
    };
    if (c.stop_flag)
        return false;
    // The first pass of a new task sends the start-up pulse: 80 on output 5 for 1000 ms.
    if (!c.phase_begun) {
        // the start-up pulse
        c.phase_begun = true;
        outputs_5_7(80, 0);
        begin_phase(kStartPulse, 1000);
        return true;
    }
    switch (c.phase) {
    case kStartPulse:
        // Triggers are refused until this point, since stop_control needs ready and seq_state 1.
        if (now < c.phase_end_ms)
            break;
        outputs_5_7(0, 0);
        c.ready = true;
        if (c.seq_state == 0)
            c.seq_state = 1;
        c.phase = kIdle;
        break;
    case kIdle:
        if (c.seq_state != 2)
            break;
        c.seq_state = 3;
        // The sequence runs output 7, then output 5, then both, 500 ms each, then both off: 1.5 s
        // in all.
        outputs_5_7(0, 80);
        begin_phase(kSeq1, 500);
        break;
    case kSeq1:
        if (now < c.phase_end_ms)
            break;
        outputs_5_7(80, 0);
        begin_phase(kSeq2, 500);
        break;
    case kSeq2:
        if (now < c.phase_end_ms)
            break;
        outputs_5_7(80, 80);
        begin_phase(kSeq3, 500);
        break;
    case kSeq3:
        if (now < c.phase_end_ms)
            break;
        outputs_5_7(0, 0);
        if (c.seq_state == 3)
            c.seq_state = 1;
        c.phase = kIdle;
        break;
    }
    return true;
}

}  // namespace

// Test entry: phase ends are counted from the given now, not from a fresh clock read.
bool car0102_pin27_pass(int64_t now)
{
    std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
    return pin27_pass_locked(s_pin27_ctx, now, false);
}

void car0102_pin27_stop_control(int type, int pin, int val)
{
    if (type != 102 || pin != 27)
        return;
    std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
    pin27_ctx_t& c = s_pin27_ctx;
    if (c.stop_flag || val == 0 || !c.ready || c.seq_state != 1)
        return;
    // monotonic: a clock step must neither block nor release triggers
    const int64_t now = now_ms();
    // Example: a trigger accepted at 5000 ms refuses another at 5800 ms and accepts one at 6000
    // ms.
    if (c.last_trigger_ms != 0 && now - c.last_trigger_ms < 1000)
        return;
    c.seq_state = 2;
    c.last_trigger_ms = now;
    // If the task cannot be created, the trigger is undone and ready is cleared, so later triggers
    // are refused until the start pulse runs again.
    if (!c.task_running && pin27_create_task() != 0) {
        c.seq_state = 0;
        c.ready = false;
        c.last_trigger_ms = 0;
    }
}

void car0102_pin27_thread_close(void)
{
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
        // The stop flag, the outputs and the state change under the lock; the pool is taken out
        // and destroyed outside it, since the task takes that lock on each pass.
        s_pin27_ctx.stop_flag = true;
        outputs_5_7(0, 0);
        s_pin27_ctx.seq_state = 0;
        s_pin27_ctx.ready = false;
        s_pin27_ctx.last_trigger_ms = 0;
        pool = s_pin27_ctx.pool;
        s_pin27_ctx.pool = nullptr;
    }
    // the task sees stop_flag on its next pass
    if (pool)
        thread_pool_destroy(pool);
    {
        std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
        // Cleared only after the pool is gone, so a startup in between sees a task still running
        // and does not create another.
        s_pin27_ctx.task_running = false;
    }
    my_zlog_info("car0102 pin27 thread pool closed");
}

// A null pointer restores the monotonic clock.
void car0102_set_clock_for_test(int64_t (*fn)(void)) { s_clock.store(fn ? fn : get_monotonic_millis); }

void car0102_pin27_use_thread_for_test(bool use) { s_pin27_threads.store(use); }

// Stops the task as close does, then returns the sequence and the drive state to how they stood at
// start.
void car0102_reset_for_test(void)
{
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
        s_pin27_ctx.stop_flag = true;
        pool = s_pin27_ctx.pool;
        s_pin27_ctx.pool = nullptr;
    }
    if (pool)
        thread_pool_destroy(pool);
    {
        std::lock_guard<std::mutex> lock(s_pin27_ctx.mu);
        pin27_ctx_t& c = s_pin27_ctx;
        c.seq_state = 0;
        c.ready = c.stop_flag = false;
        c.last_trigger_ms = 0;
        c.phase = kStartPulse;
        c.phase_begun = false;
        c.phase_end_ms = 0;
        c.task_running = false;
    }
    std::lock_guard<std::mutex> lock(s_car0102_hw_mutex);
    s_wheel = wheel_steering_t{};
    s_control_source = s_target_speed = s_current_speed = s_speed_mode = s_speed_timeout = 0;
}
