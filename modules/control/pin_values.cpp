#include "control/pin_values.h"

#include "control/outputs.h"
#include "core/device_state.h"
#include "platform/gpio.h"

namespace {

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

}  // namespace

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
