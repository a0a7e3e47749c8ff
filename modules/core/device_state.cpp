/*
 * Defines the shared state that the header declares: the device type, the watchdog count and
 * times, the token clock, the heartbeat temperature and the device parameters with their built-in
 * values.
 */
#include "core/device_state.h"

#include <limits>

#include "platform/delay.h"

std::atomic<int> g_device_type{0};

std::mutex g_exit_count_mutex;
int g_devcontrol_exit_count = 0;
// long before any tick, so the first ticks count as before
int64_t g_devcontrol_alive_ms = std::numeric_limits<int64_t>::min() / 2;

void devcontrol_alive(void)
{
    const int64_t now = get_monotonic_millis();
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
    g_devcontrol_alive_ms = now;
}

// long before any command, like the alive time
int64_t g_devcontrol_command_ms = std::numeric_limits<int64_t>::min() / 2;

void devcontrol_command(command_effect_t effect)
{
    if (effect == command_effect_t::none)
        return;
    // A moving command also resets the watchdog. devcontrol_alive takes the same mutex, so it must
    // run before the lock_guard below: std::mutex is not recursive.
    if (effect == command_effect_t::moving)
        devcontrol_alive();
    const int64_t now = get_monotonic_millis();
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_command_ms = now;
}

std::mutex g_verify_mutex;
std::atomic<int> g_verify_count{6000};

char g_temperature[20] = "";

bool g_enable_buzzer_value = false;
double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
double g_shot_speed_value = 0.5;
int g_errCodeValue = 0;
