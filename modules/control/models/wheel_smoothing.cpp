/*
 * Steps one model's steering-wheel state, with no writes of its own: a speed moves toward its goal
 * by fixed steps, and the servo angle eases toward a goal set by the wheel's mode and deflection.
 * wheel_steering_command arms a 60-tick command timeout, and each wheel_steering_step spends one
 * tick of it and one of the whole steering timeout. When either runs out, the state falls back to
 * centre.
 */
#include "control/models/wheel_smoothing.h"

#include <algorithm>

#include "control/outputs.h"

// The steps can pass the goal: current 10 with goal 12 gives 15, then 9, then 14.
int wheel_speed_approach(int current, int goal)
{
    if (current < goal)
        return current + 5;
    if (current > goal)
        return current - 6;
    return current;
}

wheel_steer_t wheel_steering_step(wheel_steering_t& s, int speed_timeout, int* source, int* count)
{
    // The whole steering lapsing wins over everything else; the source is cleared only if the
    // speed timeout has lapsed too.
    if (--s.steering_timeout <= 0) {
        if (speed_timeout <= 0)
            *source = 0;
        s.target_angle = 90;
        s.steering_mode = 0;
        return wheel_steer_t::lapsed;
    }
    int goal = 90;
    int step = 90;
    // A command timeout already at 0 counts as expired without being decremented; otherwise it
    // expires on the tick it reaches 0.
    const bool expired = s.steering_cmd_timeout <= 0 || --s.steering_cmd_timeout == 0;
    if (expired) {
        s.target_angle = 90;
        s.steering_mode = 0;
    } else {
        // full deflection steers 37 degrees either way
        const int c = std::clamp(s.target_angle, 0, 180);
        if (s.steering_mode == 3) {
            // Integer maths: deflection 180 gives 127 and deflection 90 gives 108. A 60-degree
            // step reaches either in one tick from centre.
            goal = 90 + 37 * c / 180;
            step = 60;
        } else if (s.steering_mode == 4) {
            goal = 90 - 37 * c / 180;
            step = 60;
        }
    }
    if (s.current_angle < goal)
        s.current_angle = std::min(s.current_angle + step, goal);
    else if (s.current_angle > goal)
        s.current_angle = std::max(s.current_angle - step, goal);
    *count = servo_angle_count(std::clamp(s.current_angle, 0, 180));
    return wheel_steer_t::write;
}

bool wheel_steering_command(wheel_steering_t& s, int mode, int val)
{
    // Centring also resets the current angle, so there is no easing back.
    if (val == 0) {
        s.steering_mode = 0;
        s.target_angle = s.current_angle = 90;
        s.steering_cmd_timeout = 0;
        return true;
    }
    s.steering_mode = mode;
    s.steering_cmd_timeout = 60;
    s.target_angle = std::clamp(val, 0, 180);
    return false;
}
