/*
 * Dispatches by device type id into the per-type tables. device_init applies a row of
 * s_device_configs: command slots, pin lists, the stored type, PWM set-up and a first stop. The
 * stop, drive and close calls each look up their own table by the same id. The steering row for
 * wheel messages is cached after the first lookup that finds one. The shutdown stop takes
 * g_exit_count_mutex around its stop and its output reset, and ends with every output at its
 * default.
 */
#include "control/device.h"

#include <cstring>

#include "control/gpio_control.h"
#include "control/outputs.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

namespace {

// Written on first use by whichever thread gets there; every thread
// computes the same row.
std::atomic<const steering_device_t*> s_steering_row{nullptr};

// Tables searched here end with a row whose id is -1; a missing id gives null.
template <typename Row>
const Row* find_row(const Row* table, int id)
{
    for (const Row* r = table; r->id != -1; r++)
        if (r->id == id)
            return r;
    return nullptr;
}

// The steering table ends with a row whose id is 0.
const steering_device_t* find_steering_row(int id)
{
    for (steering_device_t* r = s_steering_devices; r->id != 0; r++)
        if (r->id == id)
            return r;
    return nullptr;
}

}  // namespace

void device_init(int id)
{
    // The models send their own pin and drive commands through these: set
    // before any model of the type runs (the row's stop below is one).
    device_command_slots_set(device_gpio_control, device_walk_control);
    const device_config_t* row = find_row(s_device_configs, id);
    if (!row) {
        my_zlog_error("Error: Device ID %d not found!", id);
        return;
    }
    // a row with an empty list must not keep another row's pins
    g_gpiocount = g_gpio_softpwmcount = g_gpio_inputcount = 0;
    if (get_array_length(row->output_pins))
        init_gpiowpi(row->output_pins);
    if (get_array_length(row->soft_pwm_pins))
        init_gpiopwm(row->soft_pwm_pins);
    if (get_array_length(row->input_pins))
        init_gpio_input(row->input_pins);
    // The type is stored before the row's PWM set-up and stop run.
    g_device_type.store(row->device_type);
    if (row->pwm_init)
        row->pwm_init();
    if (row->stop)
        row->stop();
    // Runs only when the id was found; an unknown id leaves the pins and type untouched.
    device_type_startup(id);
}

void device_stop(int id)
{
    const devcontrol_config_t* row = find_row(s_devcontrol_config, id);
    if (!row) {
        my_zlog_error("Error: Device gpio stop is low ID %d not found!", id);
        return;
    }
    // Each step is optional, and they always run in this order: stop, pin defaults, PWM defaults,
    // then the type's own after-stop step.
    if (row->stop)
        row->stop();
    if (row->pin_default)
        row->pin_default();
    if (row->pwm_default)
        row->pwm_default();
    device_type_after_stop(id);
}

command_effect_t device_walk_control(int id, pwm_ctrl_t* cmd)
{
    device_command_scope scope;
    // A refused command scope makes the command do nothing, before any table lookup.
    if (!scope.allowed())
        return command_effect_t::none;
    const didrive_control_config_t* row = find_row(s_didrive_control_config, id);
    if (!row) {
        my_zlog_error("Error: Device walk control ID %d not found!", id);
        return command_effect_t::none;
    }
    return row->drive ? row->drive(cmd) : command_effect_t::none;
}

void device_end_close(int id)
{
    const devcontrol_config_t* row = find_row(s_devcontrol_config, id);
    if (!row) {
        my_zlog_error("Error: Device pthread close  ID %d not found!", id);
        return;
    }
    my_zlog_info("Calling device_close for ID %d", id);
    if (row->close)
        row->close();
}

command_effect_t steering_mqtt_recv(cJSON* body)
{
    device_command_scope scope;
    if (!scope.allowed())
        return command_effect_t::none;
    // Only a found row is cached; for a type with no steering row every message searches the table
    // again.
    const steering_device_t* row = s_steering_row.load(std::memory_order_acquire);
    if (!row) {
        row = find_steering_row(g_device_type.load());
        if (!row)
            return command_effect_t::none;
        s_steering_row.store(row, std::memory_order_release);
    }
    if (!row->wheel_input)
        return command_effect_t::none;
    const cJSON* pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    // pin_setctrl is only required to be present; its value is not read.
    if (!pwm || !cJSON_GetObjectItem(body, "pin_setctrl"))
        return command_effect_t::none;
    const cJSON* type = cJSON_GetObjectItem(pwm, "type");
    const cJSON* mode = cJSON_GetObjectItem(pwm, "mode");
    const cJSON* val = cJSON_GetObjectItem(pwm, "val");
    // An incomplete command is not acted on with invented values.
    if (!cJSON_IsNumber(type) || !cJSON_IsNumber(mode) || !cJSON_IsNumber(val))
        return command_effect_t::none;
    pwm_ctrl_t cmd{type->valueint, mode->valueint, val->valueint};
    return row->wheel_input(&cmd);
}

const steering_device_t* get_steering_control(void) { return find_steering_row(g_device_type.load()); }

// One step of a scalar Kalman filter with process and measurement noise both 0.01. From estimate 0
// and variance 0, a measurement of 1 gives variance 0.01, gain 0.5, estimate 0.5, and leaves
// variance 0.005.
float run_kalman(kalman_state_t* state, float measurement)
{
    state->variance += 0.01f;
    float gain = state->variance / (state->variance + 0.01f);
    state->estimate += gain * (measurement - state->estimate);
    state->variance *= (1.0f - gain);
    return state->estimate;
}

void init_filters(void) {}

void device_shutdown_stop(void)
{
    // Refuses new commands and waits up to 2000 ms for those already running before the stop.
    device_commands_halt(2000);
    const int type = g_device_type.load();
    {
        // The stop takes the watchdog's mutex, so it cannot overlap a watchdog tick's own
        // device_stop.
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        device_stop(type);
    }
    // Runs without the lock, so the watchdog is not held up during this wait.
    device_type_settle_after_stop(type);
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    device_outputs_default();
}

// Lists are walked by the counts device_init set, so only the current type's listed pins are
// written.
void device_outputs_default(void)
{
    for (int i = 0; i < g_gpiocount; i++)
        digitalWrite(g_gpiowpi[i], LOW);
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmWrite(g_gpioPwm[i], 0);
    // and those a model sets up beyond its row's lists (0302's bridge
    // enable on 18 and its channels 11 to 20, the pan-tilt power on 6)
    gpio::all_outputs_off();
}

void device_reset_for_test(void)
{
    // Forgets the cached steering row, so the next wheel message looks up the type again.
    s_steering_row.store(nullptr);
    device_commands_reset_for_test();
}
