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
