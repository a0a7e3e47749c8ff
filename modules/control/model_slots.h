// Model functions that the device tables name but that are not built yet.
// Each is a null pointer of the table slot's type, so the tables read with
// their real names and a null slot is skipped. A model that lands deletes
// its names here and declares the real functions in its own header.
#pragma once

#include <cjson/cJSON.h>

#include "core/device_state.h"

using model_fn_t = void (*)(void);
using model_drive_fn_t = void (*)(pwm_ctrl_t* cmd);
using model_serial_fn_t = int (*)(void);
using model_startup_fn_t = void (*)(int id);
using model_task_fn_t = void (*)(void*);
using model_pin_fn_t = void (*)(int pin, int val);
using model_pin_cmd_fn_t = void (*)(int id, int pin, int val);
using model_index_fn_t = int (*)(void);

// cars 0101, 0103, 0104, 0106
constexpr model_fn_t car0101_middle_pwm = nullptr;
constexpr model_drive_fn_t car0101_control_change = nullptr;
constexpr model_fn_t car0103_middle = nullptr;
constexpr model_drive_fn_t car0103_change = nullptr;
constexpr model_fn_t car0104_stop = nullptr;
constexpr model_drive_fn_t car0104_change = nullptr;
constexpr model_fn_t car0106_pwm_init_empty = nullptr;
constexpr model_fn_t car0106_stop = nullptr;
constexpr model_drive_fn_t car0106_control_change = nullptr;

// car 0102
constexpr model_fn_t car0102_speed_stop = nullptr;
constexpr model_fn_t car0102_pin27_thread_close = nullptr;
constexpr model_drive_fn_t car0102_speed_change = nullptr;
constexpr model_drive_fn_t car0102_control_steering_change_process = nullptr;
constexpr model_fn_t car0102_steering_smooth_all = nullptr;
constexpr model_startup_fn_t car0102_pin27_startup = nullptr;
constexpr model_pin_cmd_fn_t car0102_pin27_stop_control = nullptr;

// car 0107
constexpr model_fn_t car0107_middle_pwm = nullptr;
constexpr model_fn_t car0107_idle_thread_close = nullptr;
constexpr model_drive_fn_t car0107_control_change = nullptr;
constexpr model_drive_fn_t car0107_control_steering_change_process = nullptr;
constexpr model_fn_t car0107_steering_smooth_all = nullptr;
constexpr model_startup_fn_t car0107_idle_startup = nullptr;

// tank turret: firing, recoil and angle limit
constexpr model_pin_fn_t tank0202_pwm_value = nullptr;
constexpr model_pin_fn_t tank0203_pwm_value = nullptr;
constexpr model_pin_fn_t tank0204_pwm_value = nullptr;
constexpr model_pin_fn_t tank0206_pwm_value = nullptr;
constexpr model_pin_fn_t tank0207_pwm_value = nullptr;
constexpr model_fn_t device_poilthread_close = nullptr;
constexpr model_task_fn_t tank_angle_limit_function = nullptr;

// automatic sequences
constexpr model_index_fn_t get_self_control_index = nullptr;
constexpr model_fn_t set_self_control_time_countfuntion = nullptr;

// boats
constexpr model_fn_t ship0301_stop = nullptr;
constexpr model_drive_fn_t ship0301_change = nullptr;
constexpr model_fn_t device_ship0302_init = nullptr;
constexpr model_fn_t ship0302_stop = nullptr;
constexpr model_drive_fn_t ship0302_change = nullptr;
constexpr model_drive_fn_t ship0302_control_steering_change_process = nullptr;
constexpr model_fn_t ship0302_steering_smooth_all = nullptr;

