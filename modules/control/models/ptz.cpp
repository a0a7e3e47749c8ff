/*
 * Drives the two servos of a pan-tilt head from a per-type configuration row. Button commands move
 * an axis target by 10 degrees and servo_update ramps toward it, while the joystick path shapes,
 * filters and rate-limits a speed that is added straight into position. ptz_driver_init picks the
 * row from g_device_type, homes both axes and starts a one-thread pool running
 * ptz_driver_task_function, which calls ptz_driver_pass every 10 ms. Each pass advances the axes
 * by kDt and writes both counts. Commands and passes share all state under s_mu, and s_joy_active
 * decides which motion mode a pass runs.
 */
#include "control/models/ptz.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "control/outputs.h"
#include "core/thread_pool.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

namespace {

// Angles are degrees of the 0..270 servo range; speeds are degrees per second and accelerations
// degrees per second squared, since positions advance by vel * kDt on each 10 ms pass.
struct ptz_config_t {
    int id;
    float pan_speed, pan_accel, tilt_speed, tilt_accel;
    float joy_pan_speed, joy_pan_accel, joy_tilt_speed, joy_tilt_accel;
    float pan_home, pan_min, pan_max, tilt_home, tilt_min, tilt_max;
};

// The lookup scans up to the -1 sentinel and keeps the last row whose id matches.
constexpr ptz_config_t s_ptz_configs[] = {
    {401, 120, 300, 150, 700, 120, 300, 150, 700, 135, 75, 195, 90, 0, 130},
    {404, 80, 180, 50, 80, 160, 180, 120, 80, 135, 90, 180, 70, 35, 90},
    {405, 150, 180, 100, 80, 75, 110, 52, 90, 135, 90, 180, 70, 10, 110},
    {406, 150, 180, 100, 80, 75, 110, 52, 90, 135, 90, 180, 70, 10, 110},
    {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// One pass in seconds; it matches the task's 10 ms wait, so a late pass slows the head rather than
// making it jump.
constexpr float kDt = 0.01f;
constexpr float kDeadZone = 0.014f;

// Everything below is under s_mu.
std::mutex s_mu;
const ptz_config_t* s_cfg = nullptr;
ptz_axis_t s_pan{}, s_tilt{};
float s_joy_x = 0, s_joy_y = 0, s_joy_r = 0;
bool s_joy_active = false;
float s_joy_pan_rate = 0, s_joy_tilt_rate = 0, s_joy_pan_tgt_lp = 0, s_joy_tilt_tgt_lp = 0;

// While set, set-up starts no task and tests call ptz_driver_pass themselves.
std::atomic<bool> s_manual{false};
std::atomic<bool> s_task_stop{false};
thread_pool_t* s_task_pool = nullptr;  // set-up and tests only

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Caller holds s_mu.
void hold()
{
    s_pan.target = s_pan.pos;
    s_tilt.target = s_tilt.pos;
    s_pan.vel = s_tilt.vel = 0;
    s_joy_pan_rate = s_joy_tilt_rate = s_joy_pan_tgt_lp = s_joy_tilt_tgt_lp = 0;
}

void pwm_hz()
{
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1024);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1024);
}

// Button moves: a trapezoidal profile toward the target.
void servo_update(ptz_axis_t& a)
{
    // Each pass either accelerates toward vmax or brakes once the error is within the stopping
    // distance v^2/(2*accel). Example for 0401 pan (accel 300): at 120 deg/s the head starts
    // braking 24 degrees before the target, with a speed step of 3 deg/s per pass.
    const float err = a.target - a.pos;
    const float step = a.accel * kDt;
    if (std::fabs(err) < 0.2f && std::fabs(a.vel) < step) {
        a.pos = a.target;
        a.vel = 0;
        return;
    }
    const float stopping = a.vel * a.vel / (2.0f * a.accel);
    float desired;
    if (std::fabs(err) <= stopping)
        desired = 0;
    else
        desired = err > 0 ? a.vmax : -a.vmax;
    if (desired > a.vel) {
        a.vel += step;
        // Clamping only on overshoot lets a speed above a lowered vmax come down one step per pass
        // rather than at once.
        if (desired >= 0 && a.vel > desired)
            a.vel = desired;
    } else if (desired < a.vel) {
        a.vel -= step;
        if (desired <= 0 && a.vel < desired)
            a.vel = desired;
    }
    a.pos += a.vel * kDt;
    // At a limit the speed is dropped to 0, so the next pass starts accelerating again from rest.
    if (a.pos < a.min_angle) {
        a.pos = a.min_angle;
        a.vel = 0;
    } else if (a.pos > a.max_angle) {
        a.pos = a.max_angle;
        a.vel = 0;
    }
}

// Magnitudes past the dead zone are rescaled so full deflection gives 1. Small values are boosted:
// |v|=0.1 gives 0.0872, then 0.1237.
float shape(float v)
{
    const float m = std::fabs(v);
    if (m < kDeadZone)
        return 0;
    float s = (m - kDeadZone) / 0.986f;
    if (s > 1)
        s = 1;
    else if (s > 0 && s < 0.22f)
        s = std::fmin(s * 1.28f + 0.012f, 1.0f);
    return s;
}

void filter(float target, float& lp)
{
    // Easing off the stick uses the faster factor. Example: lp 0 with target 50 gives 17 after one
    // pass at 0.34.
    const float k = std::fabs(target) < std::fabs(lp) - 0.05f ? 0.72f : 0.34f;
    lp += (target - lp) * k;
}

void follow(float& rate, float lp, float accel)
{
    // For 0401 pan (accel 300) the step is 1.86 deg/s per pass, or 4.836 while the filtered target
    // is more than 0.3 below the current rate. The fmin and fmax keep the rate from passing lp.
    float step = accel * 0.62f * kDt;
    if (std::fabs(lp) < std::fabs(rate) - 0.3f)
        step *= 2.6f;
    if (rate < lp)
        rate = std::fmin(rate + step, lp);
    else if (rate > lp)
        rate = std::fmax(rate - step, lp);
}

// Caller holds s_mu; s_joy_r > 0.
void joystick_move()
{
    s_pan.vel = s_tilt.vel = 0;
    const float sx = shape(s_joy_x), sy = shape(s_joy_y);
    // Both resulting speeds end up opposite in sign to the stick: pan through the negation below,
    // tilt here.
    const float p = s_joy_x >= 0 ? sx : -sx;
    const float t = s_joy_y >= 0 ? -sy : sy;
    if (p == 0 && t == 0) {
        hold();
        return;
    }
    // Example: 0401 at full stick with r=1 gives 120 * 0.64 = 76.8 deg/s.
    const float pan_tgt = -(p * s_cfg->joy_pan_speed) * s_joy_r * 0.64f;
    const float tilt_tgt = t * s_cfg->joy_tilt_speed * s_joy_r * 0.64f;
    filter(pan_tgt, s_joy_pan_tgt_lp);
    filter(tilt_tgt, s_joy_tilt_tgt_lp);
    follow(s_joy_pan_rate, s_joy_pan_tgt_lp, s_cfg->joy_pan_accel);
    follow(s_joy_tilt_rate, s_joy_tilt_tgt_lp, s_cfg->joy_tilt_accel);
    const float pan = clampf(s_pan.pos + s_joy_pan_rate * kDt, s_cfg->pan_min, s_cfg->pan_max);
    const float tilt = clampf(s_tilt.pos + s_joy_tilt_rate * kDt, s_cfg->tilt_min, s_cfg->tilt_max);
    // Setting the target too means that switching back to buttons steps from where the stick left
    // the head.
    s_pan.pos = s_pan.target = pan;
    s_tilt.pos = s_tilt.target = tilt;
}

// A number, or a string that is wholly a float; finite only: NaN and
// infinities pass every clamp and would poison the position for good.
bool read_value(const cJSON* obj, const char* key, float* out)
{
    const cJSON* item = cJSON_GetObjectItem(obj, key);
    float v;
    if (cJSON_IsNumber(item)) {
        // beyond a float (1e39) the conversion itself is undefined
        if (!(std::fabs(item->valuedouble) <= FLT_MAX))
            return false;
        v = static_cast<float>(item->valuedouble);
    } else if (cJSON_IsString(item) && item->valuestring) {
        const char* s = item->valuestring;
        char* end = nullptr;
        errno = 0;
        v = strtof(s, &end);
        // Trailing text, an empty string and out-of-range values all fail; strings such as "inf"
        // pass strtof and are caught by isfinite below.
        if (end == s || *end != '\0' || errno == ERANGE)
            return false;
    } else {
        return false;
    }
    if (!std::isfinite(v))
        return false;
    *out = v;
    return true;
}

}  // namespace

int ptz_servo_count(float angle)
{
    // The negated test sends NaN to 25 as well. Example: 0 gives 25.6, truncated to 25; 135 gives
    // 76; 270 gives 128.
    if (!(angle >= 0))
        return 25;
    if (angle > 270)
        return 128;
    float f = ((angle * 2.0f / 270.0f + 0.5f) / 20.0f) * 1024.0f;
    return static_cast<int>(f);
}

void ptz_driver_pwm_hz(void) { pwm_hz(); }

void ptz_driver_init(void)
{
    const int type = g_device_type.load();
    const ptz_config_t* row = nullptr;
    for (const ptz_config_t* r = s_ptz_configs; r->id != -1; r++)
        if (r->id == type)
            row = r;
    // GPIO 6 is raised before the lock, and only for a type that has a row.
    if (row && (type == 405 || type == 406)) {
        pinMode(6, OUTPUT);
        digitalWrite(6, HIGH);
        my_zlog_info(type == 405 ? "PTZ0405 init: gpio6 set HIGH" : "PTZ0406 init: gpio6 set HIGH");
    }
    {
        std::lock_guard<std::mutex> lock(s_mu);
        s_cfg = row;
        if (!row) {
            my_zlog_error("PTZ config not found for device %d", type);
            return;
        }
        // The field order is pos, target, vel, min, max, vmax, accel.
        s_pan = {row->pan_home, row->pan_home, 0, row->pan_min, row->pan_max, row->pan_speed, row->pan_accel};
        s_tilt = {row->tilt_home, row->tilt_home, 0, row->tilt_min, row->tilt_max, row->tilt_speed, row->tilt_accel};
        // PWM is set up and the home counts written under s_mu so that a pass cannot write first.
        pwm_hz();
        pwmWrite(2, ptz_servo_count(s_pan.pos));
        pwmWrite(21, ptz_servo_count(s_tilt.pos));
    }
    my_zlog_info("PTZ_pwm_thread_init start");
    // In manual mode the task is not started, yet success is still logged.
    if (!s_manual.load()) {
        s_task_pool = thread_pool_init(1, 1);
        g_pool_device_gpio_control_t = s_task_pool;
        if (!s_task_pool || thread_pool_add_task(s_task_pool, ptz_driver_task_function, nullptr) != 0) {
            // the head holds its home position; nothing moves it
            my_zlog_error("PTZ_thread_init %d failed", type);
            return;
        }
    }
    my_zlog_info("PTZ_thread_init %d success", type);
}

command_effect_t ptz_driver_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    std::lock_guard<std::mutex> lock(s_mu);
    if (!s_cfg)
        return command_effect_t::none;
    // Any button command, even one with an unknown mode, leaves joystick mode and restores the
    // button speeds.
    s_joy_active = false;
    s_pan.vmax = s_cfg->pan_speed;
    s_tilt.vmax = s_cfg->tilt_speed;
    if (cmd->val == 0) {
        hold();
        return command_effect_t::still;
    }
    switch (cmd->mode) {
    case 1:
        // The step is taken from the target rather than the position, so repeated presses add up
        // ahead of the head, clamped to the row's limits.
        s_tilt.target = std::fmax(s_tilt.target - 10, s_cfg->tilt_min);
        break;
    case 2:
        s_tilt.target = std::fmin(s_tilt.target + 10, s_cfg->tilt_max);
        break;
    case 3:
        s_pan.target = std::fmin(s_pan.target + 10, s_cfg->pan_max);
        break;
    case 4:
        s_pan.target = std::fmax(s_pan.target - 10, s_cfg->pan_min);
        break;
    default:
        return command_effect_t::none;
    }
    return command_effect_t::moving;
}

void ptz_driver_stop(void)
{
    std::lock_guard<std::mutex> lock(s_mu);
    hold();
    // a deflected stick would otherwise drive the head on to its limit
    // after the link is lost
    s_joy_x = s_joy_y = s_joy_r = 0;
}

// The stick values are stored even when there is no row.
command_effect_t ptz_driver_set_joystick(float x, float y, float r)
{
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(r))
        return command_effect_t::none;
    std::lock_guard<std::mutex> lock(s_mu);
    s_joy_x = clampf(x, -1, 1);
    s_joy_y = clampf(y, -1, 1);
    s_joy_r = clampf(r, 0, 1);
    s_joy_active = true;
    // A centred stick holds at once instead of waiting for the next pass.
    const bool centred = s_joy_r <= 0 || (std::fabs(s_joy_x) < kDeadZone && std::fabs(s_joy_y) < kDeadZone);
    if (centred)
        hold();
    // other types keep the stick too, but nothing reads it
    if (!s_cfg)
        return command_effect_t::none;
    return moving_if(!centred);
}

command_effect_t ptz_driver_set_joystick_json(cJSON* joystick_ctrl)
{
    // no stick moves the head once the process is stopping
    device_command_scope scope;
    if (!scope.allowed())
        return command_effect_t::none;
    if (!cJSON_IsObject(joystick_ctrl)) {
        my_zlog_warn("ptz joystick json invalid");
        return command_effect_t::none;
    }
    float x = 0, y = 0, r = 0;
    const bool ok_x = read_value(joystick_ctrl, "x", &x);
    const bool ok_y = read_value(joystick_ctrl, "y", &y);
    const bool ok_r = read_value(joystick_ctrl, "r", &r);
    // If any key fails, the stored stick is left as it was.
    if (!ok_x || !ok_y || !ok_r) {
        my_zlog_warn("ptz joystick parse fail x:%d y:%d r:%d", ok_x ? 1 : 0, ok_y ? 1 : 0, ok_r ? 1 : 0);
        return command_effect_t::none;
    }
    return ptz_driver_set_joystick(x, y, r);
}

void ptz_driver_pass(void)
{
    std::lock_guard<std::mutex> lock(s_mu);
    if (!s_cfg)
        return;
    // Button mode clears the stick filters on every pass, so a return to the stick starts from
    // rest.
    if (!s_joy_active) {
        s_pan.vmax = s_cfg->pan_speed;
        s_tilt.vmax = s_cfg->tilt_speed;
        s_joy_pan_rate = s_joy_tilt_rate = s_joy_pan_tgt_lp = s_joy_tilt_tgt_lp = 0;
        servo_update(s_pan);
        servo_update(s_tilt);
    } else if (s_joy_r <= 0) {
        hold();
    } else {
        joystick_move();
    }
    // Both counts are written on every pass, even when unchanged.
    pwmWrite(2, ptz_servo_count(s_pan.pos));
    pwmWrite(21, ptz_servo_count(s_tilt.pos));
}

void ptz_driver_task_function(void*)
{
    my_zlog_info("PTZ driver task start (device %d)", g_device_type.load());
    while (!s_task_stop.load()) {
        ptz_driver_pass();
        delay_ms(10);
    }
}

ptz_state_t ptz_driver_state(void)
{
    std::lock_guard<std::mutex> lock(s_mu);
    return {s_cfg != nullptr, s_pan, s_tilt, s_joy_x, s_joy_y, s_joy_r, s_joy_active,
            s_joy_pan_rate, s_joy_tilt_rate, s_joy_pan_tgt_lp, s_joy_tilt_tgt_lp};
}

// The global pool pointer is cleared only if it still points to this pool. The stop flag is reset
// afterwards so that a later init's task loops again.
void ptz_stop_task_for_test(void)
{
    s_task_stop.store(true);
    if (s_task_pool) {
        if (g_pool_device_gpio_control_t == s_task_pool)
            g_pool_device_gpio_control_t = nullptr;
        thread_pool_destroy(s_task_pool);
        s_task_pool = nullptr;
    }
    s_task_stop.store(false);
}

void ptz_reset_for_test(bool manual)
{
    s_manual.store(manual);
    std::lock_guard<std::mutex> lock(s_mu);
    s_cfg = nullptr;
    s_pan = s_tilt = ptz_axis_t{};
    s_joy_x = s_joy_y = s_joy_r = 0;
    s_joy_active = false;
    s_joy_pan_rate = s_joy_tilt_rate = s_joy_pan_tgt_lp = s_joy_tilt_tgt_lp = 0;
}
