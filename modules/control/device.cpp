#include "control/device.h"

#include <cstring>

#include "control/model_slots.h"
#include "control/models/car0102.h"
#include "control/models/car0107.h"
#include "control/models/car_pwm.h"
#include "control/models/ship.h"
#include "control/models/tank.h"
// serial models and pan-tilt heads
#include "control/models/arm0502.h"
#include "control/models/car0105.h"
#include "control/models/pg0403.h"
#include "control/models/ptz.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

// One line per pin list; -1 ends it.
#define PINS(...) {__VA_ARGS__, -1}
#define NO_PINS {-1}

const device_config_t s_device_configs[] = {
    {101, "car0101", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, NO_PINS,
     physics_pwm_init, car0101_middle_pwm, 101},
    {102, "car0102", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), PINS(5, 7), NO_PINS,
     physics_pwm_init, car0102_speed_stop, 102},
    {103, "car0103", PINS(5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS,
     PINS(11, 12, 14, 17, 18, 20), physics_pwm_init, car0103_middle, 103},
    {104, "car0104", PINS(5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, PINS(11, 12, 14, 20),
     physics_pwm_init, car0104_stop, 104},
    {105, "car0105", PINS(5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26), PINS(27), NO_PINS,
     physics_pwm_init, car0101_middle_pwm, 105},
    {106, "car0106", NO_PINS, PINS(5, 7, 24, 26), NO_PINS, car0106_pwm_init_empty, car0106_stop, 106},
    {107, "car0107", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, NO_PINS,
     physics_pwm_init, car0107_middle_pwm, 107},
    {202, "tank0202", PINS(6, 16, 20, 22), PINS(5, 7, 24, 26, 27), PINS(12), physics_pwm_init,
     tank0202_middle, 202},
    {203, "tank0203", PINS(6, 16, 20, 22), PINS(5, 7, 24, 26, 27), PINS(12), physics_pwm_init,
     tank0203_middle, 203},
    {204, "tank0204", PINS(6, 16, 20, 22), PINS(5, 7, 24, 26, 27), PINS(12), physics_pwm_init, tank0204_stop,
     204},
    {206, "tank0206", PINS(6, 16, 20, 22, 23), PINS(5, 7, 24, 26, 27), NO_PINS, physics_pwm_init,
     tank0206_middle, 206},
    {207, "tank0207", PINS(6, 16, 20, 22, 23), PINS(5, 7, 24, 26, 27), NO_PINS, physics_pwm_init,
     tank0207_middle, 207},
    {301, "ship0301", PINS(6, 16, 20, 22, 23), PINS(5, 7, 24, 26, 27), NO_PINS, physics_pwm_init,
     ship0301_stop, 301},
    {302, "ship0302", PINS(6, 16, 20, 22, 23), PINS(5, 7, 24, 26, 27), NO_PINS, device_ship0302_init,
     ship0302_stop, 302},
    {401, "ptz0401", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, NO_PINS,
     ptz_driver_pwm_hz, ptz_driver_init, 401},
    {404, "ptz0404", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, NO_PINS,
     ptz_driver_pwm_hz, ptz_driver_init, 404},
    {405, "ptz0405", PINS(5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, NO_PINS, ptz_driver_pwm_hz,
     ptz_driver_init, 405},
    {406, "ptz0406", PINS(5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27), NO_PINS, NO_PINS, ptz_driver_pwm_hz,
     ptz_driver_init, 406},
    {403, "gps0403", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26), PINS(27), NO_PINS, physics_pwm_init,
     car0101_middle_pwm, 403},
    {501, "dog0501", PINS(6, 10, 16, 20, 22, 23, 25), PINS(5, 7, 24, 26, 27), NO_PINS, physics_pwm_init,
     car0101_middle_pwm, 501},
    {502, "arm0502", PINS(5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26), PINS(27), NO_PINS, physics_pwm_init,
     arm0502_control_stop_init, 502},
    {-1, "", NO_PINS, NO_PINS, NO_PINS, nullptr, nullptr, -1},
};

const devcontrol_config_t s_devcontrol_config[] = {
    {101, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
    {102, car0102_speed_stop, car0102_pin_all_default, car0102_pwm_all_default, car0102_pin27_thread_close},
    {103, car0103_middle, pin_all_default, pwm_all_default, nullptr},
    {104, car0104_stop, pin_all_default, pwm_all_default, nullptr},
    {105, car0105_serial_stop, pin_all_default, pwm_all_default, nullptr},
    {106, car0106_stop, pin_all_default, pwm_all_default, nullptr},
    {107, car0107_middle_pwm, pin_all_default, pwm_all_default, car0107_idle_thread_close},
    {202, tank0202_middle, pin_all_default, pwm_all_default, device_poilthread_close},
    {203, tank0203_middle, pin_all_default, pwm_all_default, device_poilthread_close},
    {204, tank0204_stop, tank0204_pin_all_default, tankpwm_default, device_poilthread_close},
    {206, tank0206_middle, pin_all_default, pwm_all_default, nullptr},
    {207, tank0207_middle, pin_all_default, pwm_all_default, nullptr},
    {301, ship0301_stop, pin_all_default, pwm_all_default, nullptr},
    {302, ship0302_stop, pin_all_default, pwm_all_default, nullptr},
    {401, ptz_driver_stop, pin_all_default, pwm_all_default, device_poilthread_close},
    {404, ptz_driver_stop, pin_all_default, pwm_all_default, device_poilthread_close},
    {405, ptz_driver_stop, pin_all_default, pwm_all_default, device_poilthread_close},
    {406, ptz_driver_stop, pin_all_default, pwm_all_default, device_poilthread_close},
    {501, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
    {502, arm0502_serial_stop_all, pin_all_default, pwm_all_default, nullptr},
    {-1, nullptr, nullptr, nullptr, nullptr},
};

const didrive_control_config_t s_didrive_control_config[] = {
    {101, car0101_control_change},
    {102, car0102_speed_change},
    {103, car0103_change},
    {104, car0104_change},
    {105, car0105_control_change},
    {106, car0106_control_change},
    {107, car0107_control_change},
    {202, tank0202_change},
    {203, tank0203_change},
    {204, tank0204_change},
    {206, tank0206_change},
    {207, tank0207_change},
    {301, ship0301_change},
    {302, ship0302_change},
    {401, ptz_driver_change},
    {404, ptz_driver_change},
    {405, ptz_driver_change},
    {406, ptz_driver_change},
    {502, arm0502_control_change},
    {-1, nullptr},
};

steering_device_t s_steering_devices[] = {
    {102, "car0102", car0102_control_steering_change_process, car0102_steering_smooth_all},
    {107, "car0107", car0107_control_steering_change_process, car0107_steering_smooth_all},
    {302, "ship0302", ship0302_control_steering_change_process, ship0302_steering_smooth_all},
    {0, "unknown", nullptr, nullptr},
};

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

// Calls a model function that may still be a null slot. Going through a
// parameter keeps the null test valid once the slot is a real function.
template <typename Fn, typename... Args>
void call_slot(Fn fn, Args... args)
{
    if (fn)
        fn(args...);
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
    if (id == 102)
        call_slot(car0102_pin27_startup, 102);
    if (id == 107)
        call_slot(car0107_idle_startup, 107);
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

void device_serial_exit_run(void)
{
    switch (g_device_type.load()) {
    case 105:
        call_slot(car0105_serial_run);
        break;
    case 403:
        call_slot(pg0403_serial_run);
        break;
    case 502:
        call_slot(arm0502_serial_run);
        break;
    default:
        break;
    }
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

int device_gpio_control_threadpoll_init(void)
{
    my_zlog_info("device_gpio_control_threadpoll_init start");
    model_task_fn_t task = tank_angle_limit_function;
    if (!task)
        return -1;  // the turret task is not part of this build: no idle pool
    g_pool_device_gpio_control_t = thread_pool_init(1, 1);
    return thread_pool_add_task(g_pool_device_gpio_control_t, task, nullptr);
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
    // The speed controller's stop from forward is a brake pulse; a process
    // that ended on it would leave the brake (reverse, to the controller)
    // on PWM 21. It ends on the neutral.
    if (type == 107)
        car0107_settle_after_stop(1000);
}

void device_reset_for_test(void)
{
    s_steering_row.store(nullptr);
    s_halted.store(false);
}
