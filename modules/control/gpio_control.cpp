#include "control/gpio_control.h"

#include <atomic>
#include <mutex>

#include "control/device_tables.h"
#include "control/outputs.h"
#include "control/turret.h"
#include "core/device_state.h"
#include "logger/logger.h"
#include "platform/gpio.h"

namespace {

// The row found last. Read without a lock; the lookup that fills it runs
// under s_lookup_mutex, so its thread_init starts once.
std::atomic<const gpio_config_t*> s_gpio_control_config{nullptr};
std::mutex s_lookup_mutex;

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

bool device_gpio_control(int id, int pin, int val)
{
    device_command_scope scope;
    if (!scope.allowed())
        return false;
    const gpio_config_t* row = lookup(id);
    if (!row)
        return false;
    bool acted = false;
    if (row->pin_handler)
        acted = row->pin_handler(pin, val);
    if (row->pwm_handler)
        acted = row->pwm_handler(pin, val) || acted;
    return acted;
}

bool device_pin_moves(int id, int pin)
{
    const gpio_config_t* row = find_config(id);
    if (!row)
        return false;
    for (const int* p = row->still_pins; *p != -1; p++)
        if (*p == pin)
            return false;
    return true;
}

command_effect_t device_pin_message(int id, int pin, int val)
{
    const bool acted = device_gpio_control(id, pin, val);
    // 0102's pin 27 has a sequence of its own
    if (id != 102)
        tank_shot_stop_control(id, pin, val);
    if (!acted)
        return command_effect_t::none;
    // switched on, on a pin whose output moves something
    return moving_if(val > 0 && device_pin_moves(id, pin));
}

void device_fast_read(void)
{
    if (g_device_type.load() != 103)
        return;
    if (digitalRead(18) == 0)
        digitalWrite(7, LOW);
}

void gpio_control_reset_for_test(void) { s_gpio_control_config.store(nullptr); }
