#include "control/device.h"

#include <cstring>

#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

int g_gpiowpi[30];
int g_gpiocount = 0;
int g_gpioPwm[20];
int g_gpio_softpwmcount = 0;
int g_gpio_input[20];
int g_gpio_inputcount = 0;

thread_pool_t* g_pool_device_gpio_control_t = nullptr;

namespace {

// Written on first use by whichever thread gets there; every thread
// computes the same row.
std::atomic<const steering_device_t*> s_steering_row{nullptr};

// The shutdown gate. Sequentially consistent on both sides: a command
// either sees the flag or is counted before the stop looks.
std::atomic<bool> s_halted{false};
std::atomic<int> s_in_flight{0};

template <typename Row>
const Row* find_row(const Row* table, int id)
{
    for (const Row* r = table; r->id != -1; r++)
        if (r->id == id)
            return r;
    return nullptr;
}

int copy_pins(const int* pins, int* out, int capacity)
{
    int n = 0;
    while (n < capacity && pins[n] != -1) {
        out[n] = pins[n];
        n++;
    }
    return n;
}

bool in_list(int pin, std::initializer_list<int> list)
{
    for (int p : list)
        if (p == pin)
            return true;
    return false;
}

const steering_device_t* find_steering_row(int id)
{
    for (steering_device_t* r = s_steering_devices; r->id != 0; r++)
        if (r->id == id)
            return r;
    return nullptr;
}

}  // namespace

void init_gpiowpi(const int* pins)
{
    g_gpiocount = copy_pins(pins, g_gpiowpi, 30);
    for (int i = 0; i < g_gpiocount; i++) {
        pinMode(g_gpiowpi[i], OUTPUT);
        digitalWrite(g_gpiowpi[i], LOW);
    }
}

void init_gpiopwm(const int* pins)
{
    g_gpio_softpwmcount = copy_pins(pins, g_gpioPwm, 20);
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmCreate(g_gpioPwm[i], 0, 100);
}

void init_gpio_input(const int* pins)
{
    g_gpio_inputcount = copy_pins(pins, g_gpio_input, 20);
    for (int i = 0; i < g_gpio_inputcount; i++) {
        pinMode(g_gpio_input[i], INPUT);
        pullUpDnControl(g_gpio_input[i], PUD_UP);
    }
}

void physics_pwm_init(void)
{
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1000);
}

void device_init(int id)
{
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
    g_device_type.store(row->device_type);
    if (row->pwm_init)
        row->pwm_init();
    if (row->stop)
        row->stop();
    device_type_startup(id);
}

void device_stop(int id)
{
    const devcontrol_config_t* row = find_row(s_devcontrol_config, id);
    if (!row) {
        my_zlog_error("Error: Device gpio stop is low ID %d not found!", id);
        return;
    }
    if (row->stop)
        row->stop();
    if (row->pin_default)
        row->pin_default();
    if (row->pwm_default)
        row->pwm_default();
    device_type_after_stop(id);
}

void device_walk_control(int id, pwm_ctrl_t* cmd)
{
    device_command_scope scope;
    if (!scope.allowed())
        return;
    const didrive_control_config_t* row = find_row(s_didrive_control_config, id);
    if (!row) {
        my_zlog_error("Error: Device walk control ID %d not found!", id);
        return;
    }
    if (row->drive)
        row->drive(cmd);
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

void steering_mqtt_recv(cJSON* body)
{
    device_command_scope scope;
    if (!scope.allowed())
        return;
    const steering_device_t* row = s_steering_row.load(std::memory_order_acquire);
    if (!row) {
        row = find_steering_row(g_device_type.load());
        if (!row)
            return;
        s_steering_row.store(row, std::memory_order_release);
    }
    if (!row->wheel_input)
        return;
    const cJSON* pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    if (!pwm || !cJSON_GetObjectItem(body, "pin_setctrl"))
        return;
    const cJSON* type = cJSON_GetObjectItem(pwm, "type");
    const cJSON* mode = cJSON_GetObjectItem(pwm, "mode");
    const cJSON* val = cJSON_GetObjectItem(pwm, "val");
    // An incomplete command is not acted on with invented values.
    if (!cJSON_IsNumber(type) || !cJSON_IsNumber(mode) || !cJSON_IsNumber(val))
        return;
    pwm_ctrl_t cmd{type->valueint, mode->valueint, val->valueint};
    row->wheel_input(&cmd);
}

void pin_all_default(void)
{
    for (int i = 0; i < g_gpiocount; i++)
        if (!in_list(g_gpiowpi[i], {16, 20, 22}))
            digitalWrite(g_gpiowpi[i], LOW);
}

void car0102_pin_all_default(void)
{
    for (int i = 0; i < g_gpiocount; i++)
        if (!in_list(g_gpiowpi[i], {5, 7, 16, 20, 22}))
            digitalWrite(g_gpiowpi[i], LOW);
}

void tank0204_pin_all_default(void)
{
    for (int i = 0; i < g_gpiocount; i++)
        if (!in_list(g_gpiowpi[i], {6, 16}))
            digitalWrite(g_gpiowpi[i], LOW);
}

void pwm_all_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmWrite(g_gpioPwm[i], 0);
}

void car0102_pwm_all_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (!in_list(g_gpioPwm[i], {5, 7}))
            softPwmWrite(g_gpioPwm[i], 0);
}

void tankpwm_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (g_gpioPwm[i] != 27)
            softPwmWrite(g_gpioPwm[i], 0);
}

int servo_angle_count(double angle)
{
    double pulse_ms = 0.5 + angle * 2.0 / 180.0;
    float f = static_cast<float>(pulse_ms);
    f = f / 20.0f;
    f = f * 1000.0f;
    return static_cast<int>(f);
}

const steering_device_t* get_steering_control(void) { return find_steering_row(g_device_type.load()); }

bool get_array_length(const int* list) { return list && list[0] != -1; }

float run_kalman(kalman_state_t* state, float measurement)
{
    state->variance += 0.01f;
    float gain = state->variance / (state->variance + 0.01f);
    state->estimate += gain * (measurement - state->estimate);
    state->variance *= (1.0f - gain);
    return state->estimate;
}

void init_filters(void) {}

device_command_scope::device_command_scope() : allowed_(false)
{
    // Refused commands never touch the count, so it drains once the flag
    // is up even while commands keep arriving.
    if (s_halted.load())
        return;
    s_in_flight.fetch_add(1);
    if (s_halted.load()) {
        s_in_flight.fetch_sub(1);
        return;
    }
    allowed_ = true;
}

device_command_scope::~device_command_scope()
{
    if (allowed_)
        s_in_flight.fetch_sub(1);
}

void device_shutdown_stop(void)
{
    s_halted.store(true);
    const int64_t deadline = get_monotonic_millis() + 2000;
    while (s_in_flight.load() > 0 && get_monotonic_millis() < deadline)
        delay_ms(1);
    const int type = g_device_type.load();
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        device_stop(type);
    }
    device_type_settle_after_stop(type);
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    device_outputs_default();
}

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
    s_steering_row.store(nullptr);
    s_halted.store(false);
}
