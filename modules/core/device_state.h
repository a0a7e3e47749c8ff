// Process-wide state that the messaging and the device-control modules
// share. It lives here, below both, so neither has to include the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Drive command: message 3 fills it from "pwm_ctrl", message 4 with
// {0, pin, val}; mode 1 forward, 2 back, 3 left, 4 right.
struct pwm_ctrl_t {
    int32_t type;
    int32_t mode;
    int32_t val;
};

// Numeric device type (107 for "0107"), 0 when the code matched no type.
// Written once by the device-type set-up during start-up.
extern std::atomic<int> g_device_type;

// Control watchdog count: 100 ms ticks since the driver's last command.
// Only those reset it (the dispatcher, and 0107's drive); the watchdog
// counts it up and stops the device at 5.
// Lock order: g_exit_count_mutex before any lock of a device model. The
// stops that run under it (the watchdog's, a sequence's, the shutdown's)
// never wait for a wire there: every driver's command takes it.
extern std::mutex g_exit_count_mutex;
extern int g_devcontrol_exit_count;
// Monotonic time of the driver's last command (under g_exit_count_mutex):
// the watchdog never stops sooner than its four periods after it, even
// when a late tick has brought the next ones closer, and stops at the
// first tick half a second after it, however few ticks a stalled board
// gave in between.
extern int64_t g_devcontrol_alive_ms;
// The driver's command came now: the count back to 0 and the time kept.
// Takes g_exit_count_mutex.
void devcontrol_alive(void);

// What device control did with a driver's command (drive, pin, wheel,
// stick), as the current type answers it: nothing; carried out with
// nothing set moving (a stop, val 0, a centred axis or stick, a lamp, a
// horn); or an output set moving. Only the last keeps the vehicle going.
enum class command_effect_t { none, still, moving };
inline command_effect_t moving_if(bool moving) { return moving ? command_effect_t::moving : command_effect_t::still; }
// Monotonic time of the last command the type carried out, moving or not
// (under g_exit_count_mutex): 0204's lamp is lit from it.
extern int64_t g_devcontrol_command_ms;
// The answer of device control to a driver's command: a command carried
// out is kept for the lamp; one that set something moving is the
// watchdog's sign of life (devcontrol_alive). Takes g_exit_count_mutex.
void devcontrol_command(command_effect_t effect);

// Token-request clock: 5 ms ticks since the last token request, held at
// 20000. The fast tick counts it; verification reads and resets it. Writes
// under g_verify_mutex; atomic so a read needs no lock.
extern std::mutex g_verify_mutex;
extern std::atomic<int> g_verify_count;

// Board temperature text of the heartbeat ("48.50°C"), written by the
// sensor code on the heartbeat thread.
extern char g_temperature[20];

// Device parameters (device-parameter service); built-in values unless the
// request ever runs.
extern bool g_enable_buzzer_value;
extern double g_warn_voltage_value;
extern double g_err_voltage_value;
extern double g_shot_speed_value;
extern int g_errCodeValue;
