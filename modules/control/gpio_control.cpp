#include "control/gpio_control.h"

#include <atomic>
#include <mutex>

#include "control/outputs.h"
#include "core/device_state.h"
#include "logger/logger.h"
#include "platform/gpio.h"


namespace {

// The row found last. Read without a lock; the lookup that fills it runs
// under s_lookup_mutex, so its thread_init starts once.
std::atomic<const gpio_config_t*> s_gpio_control_config{nullptr};
std::mutex s_lookup_mutex;

bool in_list(int pin, const int* list, int count)
{
    for (int i = 0; i < count; i++)
        if (list[i] == pin)
            return true;
    return false;
}

bool is_output(int pin) { return in_list(pin, g_gpiowpi, g_gpiocount); }
bool is_soft_pwm(int pin) { return in_list(pin, g_gpioPwm, g_gpio_softpwmcount); }
bool on_or_off(int val) { return val == 0 || val == 1; }

// Writes a level only on a pin of the output list.
void write_output(int pin, int level)
{
    if (is_output(pin))
        digitalWrite(pin, level);
}

void plain_output(int pin, int val)
{
    if (pin == 0 || !on_or_off(val))
        return;
    write_output(pin, val);
}

// The boats' handler: pin 27 drives channel 26 on, both off.
void ship_pwm(int pin, int val)
{
    if (pin == 0 || !on_or_off(val) || !is_soft_pwm(pin))
        return;
    if (pin == 27) {
        if (val == 1) {
            softPwmWrite(26, 35);
        } else {
            softPwmWrite(26, 0);
            softPwmWrite(27, 0);
        }
        return;
    }
    softPwmWrite(pin, val == 1 ? 35 : 0);
}

const gpio_config_t* find_config(int id)
{
    for (const gpio_config_t* r = s_gpio_configs; r->id != -1; r++)
        if (r->id == id)
            return r;
    return nullptr;
}

const gpio_config_t* lookup(int id)
{
    const gpio_config_t* row = s_gpio_control_config.load(std::memory_order_acquire);
    if (row && row->id == id)
        return row;
    std::lock_guard<std::mutex> lock(s_lookup_mutex);
    row = s_gpio_control_config.load(std::memory_order_acquire);
    if (row && row->id == id)
        return row;
    row = find_config(id);
    if (!row) {
        my_zlog_error("Error: Device gpio control ID %d not found!", id);
        return nullptr;
    }
    // Published before thread_init: the task it starts sends pin commands
    // of its own and must find the row without waiting for this lock.
    s_gpio_control_config.store(row, std::memory_order_release);
    if (id == 202 || id == 203 || id == 204) {
        my_zlog_info("线程函数:%d", id);
        if (row->thread_init)
            row->thread_init();
    }
    return row;
}

}  // namespace

void device_gpio_control(int id, int pin, int val)
{
    device_command_scope scope;
    if (!scope.allowed())
        return;
    const gpio_config_t* row = lookup(id);
    if (!row)
        return;
    if (row->pin_handler)
        row->pin_handler(pin, val);
    if (row->pwm_handler)
        row->pwm_handler(pin, val);
}

void public_pin_value(int pin, int val) { plain_output(pin, val); }

void gpio_plain_output(int pin, int val) { plain_output(pin, val); }

bool gpio_is_output(int pin) { return is_output(pin); }

void tank0204_pin_value(int pin, int val) { plain_output(pin, val); }

void car0104_pin_value(int pin, int val)
{
    if (pin == 24)
        pin = 26;
    else if (pin == 26)
        pin = 24;
    plain_output(pin, val);
}

void ptz0401_pin_value(int pin, int val)
{
    if (pin == 27) {
        plain_output(23, val);
        return;
    }
    plain_output(pin, val);
}

void car0103_pin_value(int pin, int val)
{
    if (pin == 0)
        return;
    // Limit switches (pull-up: 0 means closed) guard the output they end.
    static const struct {
        int input;
        int pin;
    } guards[] = {{20, 24}, {11, 26}, {12, 9}, {14, 10}, {17, 5}, {18, 7}};
    for (const auto& g : guards) {
        if (digitalRead(g.input) != 0 || g.pin != pin)
            continue;
        write_output(pin, LOW);
        if (pin == 26)
            write_output(27, LOW);
        return;
    }
    if (!on_or_off(val))
        return;
    switch (pin) {
    case 26:
        write_output(27, val);
        write_output(26, val);
        break;
    case 253:
    case 254:
        if (val == 0) {
            write_output(27, LOW);
            write_output(26, LOW);
            write_output(24, LOW);
        } else {
            // 253 and 254: the two fixed combinations of outputs 27, 26, 24
            const int a = pin == 253 ? LOW : HIGH;
            write_output(27, a);
            write_output(26, !a);
            write_output(24, !a);
        }
        break;
    default:
        write_output(pin, val);
        break;
    }
}

void public_pwm_value(int pin, int val)
{
    if (pin == 0 || !on_or_off(val) || !is_soft_pwm(pin))
        return;
    softPwmWrite(pin, val == 1 ? static_cast<int>(g_shot_speed_value * 100) : 0);
}

void ship0301_pwm_value(int pin, int val) { ship_pwm(pin, val); }

void ship0302_pwm_value(int pin, int val) { ship_pwm(pin, val); }

void dog0501_pwm_value(int pin, int val)
{
    if (pin == 0 || !on_or_off(val) || !is_soft_pwm(pin))
        return;
    if (pin == 27) {
        softPwmWrite(27, val == 1 ? 40 : 0);
        softPwmWrite(7, val == 1 ? 100 : 0);
        return;
    }
    softPwmWrite(pin, val == 1 ? 35 : 0);
}

void device_fast_read(void)
{
    if (g_device_type.load() != 103)
        return;
    if (digitalRead(18) == 0)
        digitalWrite(7, LOW);
}

void gpio_control_reset_for_test(void) { s_gpio_control_config.store(nullptr); }
