#include "control/models/car_pwm.h"

#include <algorithm>
#include <mutex>

#include "control/outputs.h"
#include "control/models/pwm_band.h"
#include "platform/gpio.h"

namespace {

constexpr int kNeutral = kPwmNeutral;

// Every write of the family under one lock, so a command and the
// watchdog's stop never interleave their pins.
std::mutex s_car_pwm_mutex;

// 0103: direction of the last forward or back command, 0 forward, 1 back.
int modecount_car0103 = 0;

constexpr pwm_band_t F101{50, 70, 69, 55};
constexpr pwm_band_t B101{50, 78, 79, 95};
constexpr pwm_band_t U103{50, 80, 81, 95};
constexpr pwm_band_t D103{50, 70, 69, 55};
constexpr pwm_band_t F104{40, 65, 63, 55};
constexpr pwm_band_t B104{40, 85, 87, 95};

// 0101 and 0104: forward and back by band on 21, steering (modes 3 and 4)
// on 2.
struct drive_steer_t {
    pwm_band_t forward;
    pwm_band_t back;
    int (*steer)(int mode, int val);
};

constexpr drive_steer_t k0101{F101, B101, [](int mode, int val) {
                                  if (val < 45)
                                      return kNeutral;
                                  if (mode == 3)
                                      return val > 69 ? 100 : servo_angle_count(val + 65);
                                  return val > 69 ? 44 : servo_angle_count(120 - val);
                              }};
// steering is on or off
constexpr drive_steer_t k0104{F104, B104,
                              [](int mode, int val) { return val == 0 ? kNeutral : mode == 3 ? 60 : 90; }};

// A command of these cars moves what it writes off the neutral.
command_effect_t write_moving(int pin, int count)
{
    pwmWrite(pin, count);
    return moving_if(count != kNeutral);
}

command_effect_t drive_and_steer(const drive_steer_t& car, const pwm_ctrl_t& cmd)
{
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    switch (cmd.mode) {
    case 1:
        return write_moving(21, pwm_band(car.forward, cmd.val));
    case 2:
        return write_moving(21, pwm_band(car.back, cmd.val));
    case 3:
    case 4:
        return write_moving(2, car.steer(cmd.mode, cmd.val));
    default:
        return command_effect_t::none;
    }
}

void both_neutral()
{
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    pwmWrite(21, kNeutral);
    pwmWrite(2, kNeutral);
}

// 0106's channels: on is level 1, then the duty; off is duty 0, then
// level 0.
void channel_on(int pin, int duty)
{
    digitalWrite(pin, HIGH);
    softPwmWrite(pin, duty);
}

void channel_off(int pin)
{
    softPwmWrite(pin, 0);
    digitalWrite(pin, LOW);
}

void car0106_motor_off()
{
    channel_off(7);
    channel_off(5);
}

// The other input of 0106's motor bridge (5 and 7) or of its steering
// bridge (24 and 26), or 0.
int car0106_partner(int pin)
{
    switch (pin) {
    case 5:
        return 7;
    case 7:
        return 5;
    case 24:
        return 26;
    case 26:
        return 24;
    default:
        return 0;
    }
}

bool is_soft_pwm(int pin)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (g_gpioPwm[i] == pin)
            return true;
    return false;
}

void car0106_centre()
{
    channel_off(24);
    channel_off(26);
    pwmWrite(2, kNeutral);
}

}  // namespace

command_effect_t car0101_control_change(pwm_ctrl_t* cmd)
{
    return cmd ? drive_and_steer(k0101, *cmd) : command_effect_t::none;
}

command_effect_t car0103_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    const int val = cmd->val;
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    switch (cmd->mode) {
    case 1:
        modecount_car0103 = 0;
        return write_moving(2, pwm_band(U103, val));
    case 2:
        modecount_car0103 = val == 0 ? 0 : 1;
        return write_moving(2, pwm_band(D103, val));
    case 3:
        return write_moving(21, pwm_band(modecount_car0103 == 0 ? D103 : U103, val));
    case 4:
        return write_moving(21, pwm_band(modecount_car0103 == 0 ? U103 : D103, val));
    default:
        return command_effect_t::none;
    }
}

command_effect_t car0104_change(pwm_ctrl_t* cmd)
{
    return cmd ? drive_and_steer(k0104, *cmd) : command_effect_t::none;
}

command_effect_t car0106_control_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    const int mode = cmd->mode;
    const int val = cmd->val;
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    if (mode == 1 || mode == 2) {
        if (val <= 50) {
            car0106_motor_off();
            return command_effect_t::still;
        }
        const int duty = val >= 200 ? 60 : 20 + (val - 51) * 40 / 149;
        // One bridge input goes off before the other comes on: both on at
        // once shorts the motor driver.
        if (mode == 1) {
            channel_off(5);
            channel_on(7, duty);
        } else {
            channel_off(7);
            channel_on(5, duty);
        }
        return command_effect_t::moving;
    }
    if (mode != 3 && mode != 4)
        return command_effect_t::none;
    if (val <= 41) {
        car0106_centre();
        return command_effect_t::still;
    }
    const int v = std::min(val, 62);
    if (mode == 3) {
        channel_off(26);
        channel_on(24, 60);
        pwmWrite(2, servo_angle_count(2 * v + 6));  // 90 to 130 degrees
    } else {
        channel_off(24);
        channel_on(26, 60);
        pwmWrite(2, servo_angle_count(90 - 2 * (v - 42)));  // 90 down to 50 degrees
    }
    return command_effect_t::moving;
}

bool car0106_pwm_value(int pin, int val)
{
    if (pin == 0 || (val != 0 && val != 1) || !is_soft_pwm(pin))
        return false;
    // Under the drive's lock: a drive command in between must not switch
    // the partner back on after it went off.
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    if (val == 0) {
        softPwmWrite(pin, 0);
        return true;
    }
    // a pin command keeps the bridges' rule as the drive does
    if (const int partner = car0106_partner(pin))
        channel_off(partner);
    softPwmWrite(pin, static_cast<int>(g_shot_speed_value * 100));
    return true;
}

void car0101_middle_pwm(void) { both_neutral(); }
void car0103_middle(void) { both_neutral(); }
void car0104_stop(void) { both_neutral(); }

void car0106_stop(void)
{
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    channel_off(7);
    channel_off(5);
    channel_off(24);
    channel_off(26);
    pwmWrite(2, kNeutral);
}

void car0106_pwm_init_empty(void)
{
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1000);
    pwmWrite(2, kNeutral);
}

void car_pwm_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_car_pwm_mutex);
    modecount_car0103 = 0;
}
