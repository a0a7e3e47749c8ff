#include "control/control_threads.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "control/device.h"
#include "control/gpio_control.h"
#include "control/self_control.h"
#include "core/device_state.h"
#include "core/timeutil.h"
#include "logger/logger.h"

namespace {

// Type 204's lamp on pin 6: lit from the first pass and by every command
// the type carried out (moving or not), dark 20 s after the last, on the
// monotonic clock. Watchdog thread only, under g_exit_count_mutex.
constexpr int64_t kLampMs = 20000;
struct lamp_t {
    bool lit = false;        // the first pass lit it
    int64_t command_ms = 0;  // the command it was lit for last
    int64_t since_ms = 0;    // dark once kLampMs have passed since this
};
lamp_t s_tank0204_lamp;

void tank0204_lamp_pass(int64_t now_ms)
{
    lamp_t& l = s_tank0204_lamp;
    if (!l.lit || l.command_ms != g_devcontrol_command_ms) {
        l.since_ms = l.lit ? g_devcontrol_command_ms : now_ms;
        l.lit = true;
        l.command_ms = g_devcontrol_command_ms;
        // a pass that comes after the lamp's time lights nothing
        if (now_ms - l.since_ms < kLampMs)
            device_gpio_control(204, 6, 1);
    }
    if (now_ms - l.since_ms >= kLampMs)
        device_gpio_control(204, 6, 0);
}

// The steering row, looked up on the first tick (steering thread only).
bool s_steering_searched = false;
const steering_device_t* s_steering_row = nullptr;

bool automatic_mode_on() { return get_self_control_index(); }

// A low real-time priority: a board busy with video or a burst of
// commands still wakes the watchdog on time. Threads it starts (the
// turret's tasks on a first pin command) get the normal policy back.
constexpr int kWatchdogPriority = 5;

void watchdog_ask_realtime()
{
    sched_param p{};
    p.sched_priority = kWatchdogPriority;
    // 0: this thread (Linux schedules threads one by one)
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) != 0)
        my_zlog_warn("watchdog: no real-time priority (%s), it runs at the normal one", strerror(errno));
}

// Adds one up to the cap without ever overwriting a reset made by another
// thread in between.
void count_up_to(std::atomic<int>& counter, int cap)
{
    int v = counter.load();
    while (!counter.compare_exchange_weak(v, v < cap ? v + 1 : cap)) {
    }
}

}  // namespace

void watchdog_tick(void) { watchdog_tick_at(get_monotonic_millis()); }

void watchdog_tick_at(int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count++;
    const int64_t silent_ms = now_ms - g_devcontrol_alive_ms;
    // A tick woken late brings the next ones closer (they keep their period
    // against the clock), so five ticks can come sooner than the four
    // periods after the command: the stop then waits for the next tick.
    if (g_devcontrol_exit_count == 5 && silent_ms < kWatchdogStopMinMs)
        g_devcontrol_exit_count = 4;
    const int type = g_device_type.load();
    if (type == 204)
        tank0204_lamp_pass(now_ms);
    // A stalled or busy board gives fewer ticks: the half second since the
    // command stops all the same, at the first tick that sees it over.
    if (g_devcontrol_exit_count < 5 && silent_ms >= kWatchdogStopMs)
        g_devcontrol_exit_count = 5;
    if (g_devcontrol_exit_count == 5)
        device_stop(type);
    else if (g_devcontrol_exit_count > 5)
        g_devcontrol_exit_count = 5;
}

void watchdog_start_at(int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    if (g_devcontrol_alive_ms < now_ms)
        g_devcontrol_alive_ms = now_ms;
}

void watchdog_pass(bool automatic)
{
    if (!automatic) {
        watchdog_tick();
        return;
    }
    set_self_control_time_countfuntion();
}

void* thread_exit_time(void*)
{
    device_serial_exit_run();
    watchdog_ask_realtime();
    watchdog_start_at(get_monotonic_millis());
    // The ticks keep their period against the clock: a wake-up made late by
    // a busy board does not push back the ones after it, so five silent
    // ticks stay half a second.
    int64_t due = get_monotonic_millis();
    for (;;) {
        const bool automatic = automatic_mode_on();
        due = next_tick_ms(due, automatic ? 20 : 100, get_monotonic_millis());
        delay_until_ms(due);
        watchdog_pass(automatic);
    }
    return nullptr;
}

void fast_tick_pass(void)
{
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    count_up_to(g_verify_count, 20000);
}

void* thread_time_calculation(void*)
{
    for (;;) {
        device_fast_read();
        delay_ms(5);
        fast_tick_pass();
    }
    return nullptr;
}

bool steering_control_process(void)
{
    if (!s_steering_searched) {
        s_steering_searched = true;
        s_steering_row = nullptr;
        for (const steering_device_t* r = s_steering_devices; r->id != 0; r++)
            if (r->id == g_device_type.load()) {
                s_steering_row = r;
                break;
            }
    }
    if (!s_steering_row) {
        my_zlog_info("当前设备无方向盘控制，线程退出");
        return false;
    }
    device_command_scope scope;
    if (scope.allowed() && s_steering_row->smooth_tick)
        s_steering_row->smooth_tick();
    return true;
}

void* thread_steering_control(void*)
{
    my_zlog_info("steering_pthread");
    while (steering_control_process())
        delay_ms(25);
    return nullptr;
}

void control_threads_reset_for_test(void)
{
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        g_devcontrol_exit_count = 0;
        g_devcontrol_alive_ms = std::numeric_limits<int64_t>::min() / 2;
        g_devcontrol_command_ms = std::numeric_limits<int64_t>::min() / 2;
        s_tank0204_lamp = lamp_t{};
    }
    s_steering_searched = false;
    s_steering_row = nullptr;
    g_verify_count.store(6000);
}
