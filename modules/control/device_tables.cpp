// The per-type rows of the device tables and the per-type steps that the
// walk, the start-up and the stop call. The one file of control that knows
// every model, so the models can use the walk's helpers without a circle.
#include <atomic>

#include "control/device_tables.h"
#include "control/outputs.h"
#include "control/model_slots.h"
#include "control/pin_values.h"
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
#include "control/turret.h"
#include "core/thread_pool.h"
#include "logger/logger.h"
#include "platform/gpio.h"

namespace {

// Calls a model function that may still be a null slot. Going through a
// parameter keeps the null test valid once the slot is a real function.
template <typename Fn, typename... Args>
void call_slot(Fn fn, Args... args)
{
    if (fn)
        fn(args...);
}

}  // namespace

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

// Pins that move nothing: the lamp (6) and the outputs the stops leave on
// (16, 20, 22); 0106 has no plain output, 0405 and 0406 keep 6 for the
// head's power.
#define STILL_PINS PINS(6, 16, 20, 22)

const gpio_config_t s_gpio_configs[] = {
    {101, 1, public_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {102, 1, public_pwm_value, car0102_pin_value, nullptr, STILL_PINS},
    {103, 1, public_pwm_value, car0103_pin_value, nullptr, STILL_PINS},
    {104, 1, public_pwm_value, car0104_pin_value, nullptr, STILL_PINS},
    {105, 1, public_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {106, 1, car0106_pwm_value, public_pin_value, nullptr, NO_PINS},
    {107, 1, public_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {202, 2, tank0202_pwm_value, public_pin_value, device_gpio_control_threadpoll_init, STILL_PINS},
    {203, 2, tank0203_pwm_value, public_pin_value, device_gpio_control_threadpoll_init, STILL_PINS},
    {204, 2, tank0204_pwm_value, tank0204_pin_value, device_gpio_control_threadpoll_init, STILL_PINS},
    {206, 3, tank0206_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {207, 3, tank0207_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {301, 4, ship0301_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {302, 4, ship0302_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {401, 0, public_pwm_value, ptz0401_pin_value, nullptr, STILL_PINS},
    {404, 0, public_pwm_value, ptz0401_pin_value, nullptr, STILL_PINS},
    {405, 0, public_pwm_value, public_pin_value, nullptr, PINS(16, 20, 22)},
    {406, 0, public_pwm_value, public_pin_value, nullptr, PINS(16, 20, 22)},
    {501, 0, dog0501_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {502, 0, arm0502_pwm_value, public_pin_value, nullptr, STILL_PINS},
    {-1, 0, nullptr, nullptr, nullptr, NO_PINS},
};

void device_type_startup(int id)
{
    if (id == 102)
        call_slot(car0102_pin27_startup, 102);
    if (id == 107)
        call_slot(car0107_idle_startup, 107);
}

void device_type_after_stop(int type) { turret_stop_shot(type); }

void device_type_settle_after_stop(int type)
{
    // The speed controller's stop from forward is a brake pulse; a process
    // that ended on it would leave the brake (reverse, to the controller)
    // on PWM 21. It ends on the neutral.
    if (type == 107)
        car0107_settle_after_stop(1000);
    // the process ends once the relay board's closes are on the wire
    device_type_stop_written(type);
    // The pin-27 sequence writes 5 and 7 on its own clock: it ends before
    // the outputs go to their defaults, or its next phase would undo them.
    if (type == 102)
        call_slot(car0102_pin27_thread_close);
}

void device_type_stop_written(int type)
{
    // the relay board's closes and the arm's stop go out on their writers
    if (type == 105)
        car0105_settle_after_stop(1000);
    if (type == 502)
        arm0502_settle_after_stop(1000);
}

void device_serial_exit_run(void)
{
    switch (g_device_type.load()) {
    case 105:
        // the loop holds a thread of its own: this one goes on to count
        // the phone's silence
        call_slot(car0105_serial_start);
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

int device_gpio_control_threadpoll_init(void)
{
    my_zlog_info("device_gpio_control_threadpoll_init start");
    if (!g_pool_device_gpio_control_t)
        g_pool_device_gpio_control_t = thread_pool_init(1, 1);
    return thread_pool_add_task(g_pool_device_gpio_control_t, tank_angle_limit_function, nullptr);
}

bool car0102_pin_value(int pin, int val)
{
    if (pin == 27 && gpio_is_output(27)) {
        // the pin-27 sequence takes any value
        car0102_pin27_stop_control(g_device_type.load(), 27, val);
        return true;
    }
    return gpio_plain_output(pin, val);
}
