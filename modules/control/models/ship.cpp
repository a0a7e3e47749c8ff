#include "control/models/ship.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "control/device.h"
#include "control/models/pwm_band.h"
#include "platform/gpio.h"

namespace {

constexpr int kNeutral = kPwmNeutral;

// ---- 0301 ----

std::mutex s_ship0301_mutex;
int ship0301_front_t = 0;     // 0 none, 1 forward, 2 back
int ship0301_front_val = 0;
int ship0301_steering_t = 0;  // 0 none, 1 left, 2 right
int ship0301_steering_val = 0;

int ship0301_grade(int type)
{
    switch (type) {
    case 2:
        return 10;
    case 3:
        return 20;
    case 4:
        return 30;
    case 5:
        return 50;
    default:
        return 40;
    }
}

// 64-bit: grade and turn value are added to what the phone sent.
constexpr pwm_band_t P21{50, 85, 86, 95};
constexpr pwm_band_t P2{50, 80, 81, 95};
constexpr pwm_band_t N{50, 71, 70, 55};

// Caller holds s_ship0301_mutex.
void ship0301_write(int g)
{
    const int64_t fv = ship0301_front_val;
    const int64_t turn = static_cast<int64_t>(g) + ship0301_steering_val + 10;  // outer motor
    const int64_t inner = g + 15;
    switch (ship0301_front_t * 3 + ship0301_steering_t) {
    case 0:
        pwmWrite(21, kNeutral);
        pwmWrite(2, kNeutral);
        break;
    case 1:
        pwmWrite(2, pwm_band(N, turn));
        pwmWrite(21, kNeutral);
        break;
    case 2:
        pwmWrite(2, kNeutral);
        pwmWrite(21, pwm_band(P21, turn));
        break;
    case 3:
        pwmWrite(21, pwm_band(P21, fv));
        pwmWrite(2, pwm_band(N, fv));
        break;
    case 4:
        pwmWrite(2, pwm_band(N, turn));
        pwmWrite(21, pwm_band(P21, inner));
        break;
    case 5:
        pwmWrite(2, pwm_band(N, inner));
        pwmWrite(21, pwm_band(P21, turn));
        break;
    case 6:
        pwmWrite(21, pwm_band(N, fv));
        pwmWrite(2, pwm_band(P2, fv));
        break;
    case 7:
        pwmWrite(21, pwm_band(N, inner));
        pwmWrite(2, pwm_band(P2, turn));
        break;
    case 8:
        pwmWrite(21, pwm_band(N, turn));
        pwmWrite(2, pwm_band(P2, inner));
        break;
    default:
        break;
    }
}

// ---- 0302 ----

// Lock order: s_ship0302_hw_mutex before s_ship0302_steering_mutex.
std::mutex s_ship0302_hw_mutex;
std::mutex s_ship0302_steering_mutex;

struct direction_t {
    int front_t = 0;  // 0 none, 1 forward, 2 back
    int front_val = 0;
    int steering_t = 0;  // 0 none, 1 left, 2 right
    int steering_val = 0;
};

// Phone state under the hw mutex; wheel state under both.
direction_t s_ship0302_phone;
int s_ship0302_control_source = 0;  // 0 none, 1 phone, 2 wheel
direction_t s_ship0302_steer;
bool s_ship0302_steer_active = false;
int s_ship0302_steer_timeout = 0;

constexpr int s_ship0302_soft_pwm_pins[] = {11, 12, 14, 17, 20};

void ship0302_dir_row_stop(int, int)
{
    digitalWrite(18, LOW);
    softPwmWrite(14, 0);
    softPwmWrite(12, 0);
    softPwmWrite(20, 0);
    softPwmWrite(11, 0);
}
void ship0302_dir_row_fwd_straight(int, int)
{
    softPwmWrite(12, 29);
    softPwmWrite(14, 1);
    softPwmWrite(20, 29);
    softPwmWrite(11, 1);
}
void ship0302_dir_row_back_straight(int, int)
{
    softPwmWrite(12, 0);
    softPwmWrite(14, 20);
    softPwmWrite(20, 0);
    softPwmWrite(11, 20);
}
void ship0302_dir_row_left_only(int, int)
{
    softPwmWrite(20, 29);
    softPwmWrite(11, 1);
    softPwmWrite(14, 0);
    softPwmWrite(12, 0);
}
void ship0302_dir_row_right_only(int, int)
{
    softPwmWrite(12, 29);
    softPwmWrite(14, 1);
    softPwmWrite(20, 0);
    softPwmWrite(11, 0);
}
void ship0302_dir_row_fwd_left(int, int)
{
    softPwmWrite(20, 29);
    softPwmWrite(11, 1);
    softPwmWrite(14, 0);
    softPwmWrite(12, 0);
}
void ship0302_dir_row_fwd_right(int, int)
{
    softPwmWrite(12, 29);
    softPwmWrite(14, 1);
    softPwmWrite(20, 0);
    softPwmWrite(11, 0);
}
void ship0302_dir_row_back_left(int, int)
{
    softPwmWrite(20, 0);
    softPwmWrite(11, 20);
    softPwmWrite(14, 0);
    softPwmWrite(12, 0);
}
void ship0302_dir_row_back_right(int, int)
{
    softPwmWrite(12, 0);
    softPwmWrite(14, 20);
    softPwmWrite(20, 0);
    softPwmWrite(11, 0);
}

using dir_row_fn = void (*)(int, int);
constexpr dir_row_fn s_ship0302_dir_table[] = {
    ship0302_dir_row_stop,      ship0302_dir_row_fwd_straight, ship0302_dir_row_back_straight,
    ship0302_dir_row_left_only, ship0302_dir_row_right_only,   ship0302_dir_row_fwd_left,
    ship0302_dir_row_fwd_right, ship0302_dir_row_back_left,    ship0302_dir_row_back_right,
};

int ship0302_index(const direction_t& d)
{
    return d.steering_t == 0 ? d.front_t : d.steering_t + 2 * d.front_t + 2;
}

void ship0302_row(const direction_t& d)
{
    const int i = ship0302_index(d);
    s_ship0302_dir_table[i >= 0 && i <= 8 ? i : 0](d.front_val, d.steering_val);
}

// Every non-zero val drives at the table's full values.
void ship0302_update(direction_t& d, const pwm_ctrl_t& cmd)
{
    switch (cmd.mode) {
    case 1:
    case 2:
        if (cmd.val != 0) {
            digitalWrite(18, HIGH);
            d.front_t = cmd.mode;
            d.front_val = cmd.val;
        } else {
            d.front_t = 0;
        }
        break;
    case 3:
    case 4:
        if (cmd.val != 0) {
            digitalWrite(18, HIGH);
            d.steering_t = cmd.mode - 2;
            d.steering_val = cmd.val;
        } else {
            d.steering_t = 0;
        }
        break;
    default:
        break;
    }
}

}  // namespace

void ship0301_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return;
    const int g = ship0301_grade(cmd->type);
    std::lock_guard<std::mutex> lock(s_ship0301_mutex);
    switch (cmd->mode) {
    case 1:
    case 2:
        if (cmd->val == 0) {
            ship0301_front_t = 0;
        } else {
            ship0301_front_t = cmd->mode;
            ship0301_front_val = cmd->val;
        }
        break;
    case 3:
    case 4:
        if (cmd->val == 0) {
            ship0301_steering_t = 0;
        } else {
            ship0301_steering_t = cmd->mode - 2;
            ship0301_steering_val = cmd->val;
        }
        break;
    default:
        break;
    }
    ship0301_write(g);
}

void ship0301_stop(void)
{
    std::lock_guard<std::mutex> lock(s_ship0301_mutex);
    // The next command starts from rest, not from the remembered axes.
    ship0301_front_t = ship0301_steering_t = 0;
    ship0301_front_val = ship0301_steering_val = 0;
    pwmWrite(21, kNeutral);
    pwmWrite(2, kNeutral);
}

void ship0302_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return;
    std::lock_guard<std::mutex> lock(s_ship0302_hw_mutex);
    s_ship0302_control_source = 1;
    ship0302_update(s_ship0302_phone, *cmd);
    ship0302_row(s_ship0302_phone);
}

void ship0302_control_steering_change_process(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return;
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> steering(s_ship0302_steering_mutex);
    s_ship0302_control_source = 2;
    s_ship0302_steer_active = true;
    s_ship0302_steer_timeout = 200;
    ship0302_update(s_ship0302_steer, *cmd);
    ship0302_row(s_ship0302_steer);
}

void ship0302_steering_smooth_all(void)
{
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> steering(s_ship0302_steering_mutex);
    if (s_ship0302_control_source != 2 || !s_ship0302_steer_active)
        return;
    if (--s_ship0302_steer_timeout <= 0) {
        s_ship0302_control_source = 0;
        s_ship0302_steer_active = false;
        s_ship0302_steer = direction_t{};
        ship0302_row(s_ship0302_steer);
        return;
    }
    ship0302_row(s_ship0302_steer);
}

void device_ship0302_init(void)
{
    physics_pwm_init();
    for (int pin : s_ship0302_soft_pwm_pins)
        softPwmCreate(pin, 0, 29);
    pinMode(18, OUTPUT);
    digitalWrite(18, LOW);
}

void ship0302_stop(void)
{
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> steering(s_ship0302_steering_mutex);
    // Without this the 25 ms wheel tick would rewrite the wheel's row
    // until its 5 s lapse, long after the watchdog stopped the boat; and
    // the next command would combine with directions from before the stop.
    s_ship0302_control_source = 0;
    s_ship0302_steer_active = false;
    s_ship0302_steer_timeout = 0;
    s_ship0302_steer = direction_t{};
    s_ship0302_phone = direction_t{};
    pwmWrite(21, 0);
    pwmWrite(2, 0);
    for (int pin : s_ship0302_soft_pwm_pins)
        softPwmWrite(pin, 0);
}

void ship_reset_for_test(void)
{
    {
        std::lock_guard<std::mutex> lock(s_ship0301_mutex);
        ship0301_front_t = ship0301_steering_t = 0;
        ship0301_front_val = ship0301_steering_val = 0;
    }
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> steering(s_ship0302_steering_mutex);
    s_ship0302_control_source = 0;
    s_ship0302_steer_active = false;
    s_ship0302_steer_timeout = 0;
    s_ship0302_steer = direction_t{};
    s_ship0302_phone = direction_t{};
}
