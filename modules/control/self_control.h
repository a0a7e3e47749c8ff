// Automatic mode: the device runs a timed sequence of steps on its own,
// repeated until the phone takes over. Message 2026 stores a library of
// numbered actions (0 to 99), each a list of drive or pin commands;
// message 2025 switches automatic mode on or off and gives the sequence:
// per step the action it runs, the wait before it and how long it runs.
// The control watchdog ticks the sequence clock every 20 ms while
// automatic mode is on, and the worker makes one pass per tick.
#pragma once

#include <cjson/cJSON.h>

// Message 2025 (answered with 3018) and message 2026 (not answered).
void receive_self_contorl_mqtt(cJSON* body);
void receive_self_contorl_date_mqtt(cJSON* body);

// The automatic-mode switch; every message 3 and 4 switches it off.
void set_self_control_index(bool on);
bool get_self_control_index(void);

// One 20 ms tick of the sequence clock (the watchdog, while the switch is on).
void set_self_control_time_countfuntion(void);

// The request for the action library (3019): sent on the first call, which
// returns 0; every later call sends nothing and returns -1.
int get_device_self_control_configuration_initialization(void);

// The worker (one engine pass per tick; the device stopped once when the
// switch goes off) and one engine pass.
void self_device_control_task_function(void* arg);
void self_device_control_task(void);
// Creates the worker once; ends it and its pool.
int self_device_pthrpoll_task_init(void);
void self_control_thread_close(void);

// How the replies go out (main registers the broker pool's publish to all).
using self_control_publish_fn_t = int (*)(const char* topic, const char* payload, int qos);
void self_control_set_publisher(self_control_publish_fn_t fn);

// Engine passes run so far.
long self_control_pass_count(void);

// Tests only: whether the worker gets its thread (without it tests call
// the engine pass); every table, the switch and the worker as at start.
void self_control_use_thread_for_test(bool use);
void self_control_reset_for_test(void);
