#include "control/models/ship.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "control/outputs.h"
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

// What a motor's pulse count comes from.
enum class ship0301_input_t { neutral, front, turn, inner };

struct ship0301_write_t {
    int pin;
    const pwm_band_t* band;  // null with neutral
    ship0301_input_t input;
};

// Per front (none, forward, back) and steering (none, left, right), the
// two motors in the order they are written; a turn drives the outer motor
// harder than the inner one.
constexpr ship0301_write_t kNeutral21{21, nullptr, ship0301_input_t::neutral};
constexpr ship0301_write_t kNeutral2{2, nullptr, ship0301_input_t::neutral};
constexpr ship0301_write_t s_ship0301_rows[9][2] = {
    {kNeutral21, kNeutral2},
    {{2, &N, ship0301_input_t::turn}, kNeutral21},
    {kNeutral2, {21, &P21, ship0301_input_t::turn}},
    {{21, &P21, ship0301_input_t::front}, {2, &N, ship0301_input_t::front}},
    {{2, &N, ship0301_input_t::turn}, {21, &P21, ship0301_input_t::inner}},
    {{2, &N, ship0301_input_t::inner}, {21, &P21, ship0301_input_t::turn}},
    {{21, &N, ship0301_input_t::front}, {2, &P2, ship0301_input_t::front}},
    {{21, &N, ship0301_input_t::inner}, {2, &P2, ship0301_input_t::turn}},
    {{21, &N, ship0301_input_t::turn}, {2, &P2, ship0301_input_t::inner}},
};

// Caller holds s_ship0301_mutex.
void ship0301_write(int g)
{
    const int row = ship0301_front_t * 3 + ship0301_steering_t;
    if (row < 0 || row > 8)
        return;
    const int64_t fv = ship0301_front_val;
    const int64_t turn = static_cast<int64_t>(g) + ship0301_steering_val + 10;  // outer motor
    const int64_t inner = g + 15;
    for (const ship0301_write_t& w : s_ship0301_rows[row]) {
        const int64_t x = w.input == ship0301_input_t::front ? fv : w.input == ship0301_input_t::turn ? turn : inner;
        pwmWrite(w.pin, w.band ? pwm_band(*w.band, x) : kNeutral);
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

struct pin_duty_t {
    int pin;
    int duty;
};

// The four bridge inputs per direction, in the order they are written:
// stop, forward, back, left, right, forward-left, forward-right,
// back-left, back-right. Stop also drops the enable pin 18 first.
constexpr pin_duty_t s_ship0302_dir_table[9][4] = {
    {{14, 0}, {12, 0}, {20, 0}, {11, 0}},
    {{12, 29}, {14, 1}, {20, 29}, {11, 1}},
    {{12, 0}, {14, 20}, {20, 0}, {11, 20}},
    {{20, 29}, {11, 1}, {14, 0}, {12, 0}},
    {{12, 29}, {14, 1}, {20, 0}, {11, 0}},
    {{20, 29}, {11, 1}, {14, 0}, {12, 0}},
    {{12, 29}, {14, 1}, {20, 0}, {11, 0}},
    {{20, 0}, {11, 20}, {14, 0}, {12, 0}},
    {{12, 0}, {14, 20}, {20, 0}, {11, 0}},
};

int ship0302_index(const direction_t& d)
{
    return d.steering_t == 0 ? d.front_t : d.steering_t + 2 * d.front_t + 2;
}

void ship0302_row(const direction_t& d)
{
    int i = ship0302_index(d);
    if (i < 0 || i > 8)
        i = 0;
    if (i == 0)
        digitalWrite(18, LOW);
    for (const pin_duty_t& w : s_ship0302_dir_table[i])
        softPwmWrite(w.pin, w.duty);
}

// Every non-zero val drives at the table's full values (moving); val 0
// brings that axis to rest. None for a mode it has no use for.
command_effect_t ship0302_update(direction_t& d, const pwm_ctrl_t& cmd)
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
        return command_effect_t::none;
    }
    return moving_if(cmd.val != 0);
}

}  // namespace

command_effect_t ship0301_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    // an axis with a value sets the boat moving, val 0 brings it to rest
    command_effect_t effect = moving_if(cmd->val != 0);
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
        effect = command_effect_t::none;
        break;
    }
    ship0301_write(g);
    return effect;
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

command_effect_t ship0302_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    std::lock_guard<std::mutex> lock(s_ship0302_hw_mutex);
    s_ship0302_control_source = 1;
    const command_effect_t effect = ship0302_update(s_ship0302_phone, *cmd);
    ship0302_row(s_ship0302_phone);
    return effect;
}

command_effect_t ship0302_control_steering_change_process(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> steering(s_ship0302_steering_mutex);
    s_ship0302_control_source = 2;
    s_ship0302_steer_active = true;
    s_ship0302_steer_timeout = 200;
    const command_effect_t effect = ship0302_update(s_ship0302_steer, *cmd);
    ship0302_row(s_ship0302_steer);
    return effect;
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
