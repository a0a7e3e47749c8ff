/*
 * Turns each type's {pin, val} commands into writes. Plain handlers set a level on a listed
 * output, some after remapping the pin: car0104 swaps 24 and 26, and ptz0401 sends 27 to 23.
 * car0103 first checks limit switches and drives groups of outputs. PWM handlers set a duty on
 * listed software channels. Every write goes through a membership check against the lists from
 * init, so a pin outside them is refused with false.
 */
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

// Writes a level only on a pin of the output list; true when it did.
bool write_output(int pin, int level)
{
    if (!is_output(pin))
        return false;
    digitalWrite(pin, level);
    return true;
}

bool plain_output(int pin, int val)
{
    // Pin 0 is refused before any list lookup.
    if (pin == 0 || !on_or_off(val))
        return false;
    return write_output(pin, val);
}

// The boats' handler: pin 27 drives channel 26 on, both off.
bool ship_pwm(int pin, int val)
{
    if (pin == 0 || !on_or_off(val) || !is_soft_pwm(pin))
        return false;
    if (pin == 27) {
        // Val 1 on pin 27 writes 35 to channel 26 and leaves 27 as it is; val 0 clears both.
        if (val == 1) {
            softPwmWrite(26, 35);
        } else {
            softPwmWrite(26, 0);
            softPwmWrite(27, 0);
        }
        return true;
    }
    softPwmWrite(pin, val == 1 ? 35 : 0);
    return true;
}

}  // namespace

bool public_pin_value(int pin, int val) { return plain_output(pin, val); }

bool gpio_plain_output(int pin, int val) { return plain_output(pin, val); }

bool gpio_is_output(int pin) { return is_output(pin); }

bool tank0204_pin_value(int pin, int val) { return plain_output(pin, val); }

bool car0104_pin_value(int pin, int val)
{
    if (pin == 24)
        pin = 26;
    else if (pin == 26)
        pin = 24;
    return plain_output(pin, val);
}

bool ptz0401_pin_value(int pin, int val)
{
    if (pin == 27)
        return plain_output(23, val);
    return plain_output(pin, val);
}

bool car0103_pin_value(int pin, int val)
{
    if (pin == 0)
        return false;
    // Limit switches (pull-up: 0 means closed) guard the output they end.
    static const struct {
        int input;
        int pin;
    } guards[] = {{20, 24}, {11, 26}, {12, 9}, {14, 10}, {17, 5}, {18, 7}};
    for (const auto& g : guards) {
        // A guard fires only when its switch reads 0 and its output is the commanded pin. It then
        // writes LOW whatever val is, before val is checked, so even val 2 is answered.
        if (digitalRead(g.input) != 0 || g.pin != pin)
            continue;
        // held off: the switch's answer to the command
        const bool held = write_output(pin, LOW);
        if (pin == 26)
            write_output(27, LOW);
        return held;
    }
    if (!on_or_off(val))
        return false;
    bool acted = false;
    switch (pin) {
    case 26:
        acted = write_output(27, val);
        // The write on the left of || runs first, so both pins are always written; acted is true
        // if either is listed.
        acted = write_output(26, val) || acted;
        break;
    case 253:
    case 254:
        if (val == 0) {
            acted = write_output(27, LOW);
            acted = write_output(26, LOW) || acted;
            acted = write_output(24, LOW) || acted;
        } else {
            // 253 and 254: the two fixed combinations of outputs 27, 26, 24
            const int a = pin == 253 ? LOW : HIGH;
            acted = write_output(27, a);
            acted = write_output(26, !a) || acted;
            acted = write_output(24, !a) || acted;
        }
        break;
    default:
        acted = write_output(pin, val);
        break;
    }
    return acted;
}

bool public_pwm_value(int pin, int val)
{
    if (pin == 0 || !on_or_off(val) || !is_soft_pwm(pin))
        return false;
    // The duty is g_shot_speed_value * 100, truncated: 0.5 gives 50 out of range 100.
    softPwmWrite(pin, val == 1 ? static_cast<int>(g_shot_speed_value * 100) : 0);
    return true;
}

bool ship0301_pwm_value(int pin, int val) { return ship_pwm(pin, val); }

bool ship0302_pwm_value(int pin, int val) { return ship_pwm(pin, val); }

bool dog0501_pwm_value(int pin, int val)
{
    if (pin == 0 || !on_or_off(val) || !is_soft_pwm(pin))
        return false;
    if (pin == 27) {
        // Pin 27 also drives channel 7, at the full 100.
        softPwmWrite(27, val == 1 ? 40 : 0);
        softPwmWrite(7, val == 1 ? 100 : 0);
        return true;
    }
    softPwmWrite(pin, val == 1 ? 35 : 0);
    return true;
}
