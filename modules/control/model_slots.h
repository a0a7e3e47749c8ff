// Model functions that the device tables name but that are not built yet.
// Each is a null pointer of the table slot's type, so the tables read with
// their real names and a null slot is skipped. A model that lands deletes
// its names here and declares the real functions in its own header.
#pragma once

#include <cjson/cJSON.h>

#include "core/device_state.h"

using model_fn_t = void (*)(void);
using model_drive_fn_t = command_effect_t (*)(pwm_ctrl_t* cmd);
using model_serial_fn_t = int (*)(void);
using model_startup_fn_t = void (*)(int id);
using model_task_fn_t = void (*)(void*);
using model_pin_fn_t = bool (*)(int pin, int val);
using model_pin_cmd_fn_t = void (*)(int id, int pin, int val);
using model_index_fn_t = int (*)(void);

