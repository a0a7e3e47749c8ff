// Turret of the tanks: the firing motor (software PWM 27; 26 on types 0206
// and 0207), the turret rotation (channels 5 and 7), the fire and cool-down
// timer, the recoil after a shot (a short backward drive), the shot sensor
// of type 0204 on input 12, and the turret angle limit that keeps the turret
// from turning further into one of its two forbidden zones.
#pragma once

#include <atomic>
#include <cstdint>

// 0 no recoil task yet, 1 task running and ready, 2 a recoil cycle is in
// progress.
extern std::atomic<int> g_tank_shot_index;

// Start-up step shot_cooling: the fire timer of the tank types; -1 for the
// types without one.
int device_shot_cooling_init(void);

// Follow-up of every pin command (message 4, for every type but 102).
void tank_shot_stop_control(int type, int pin, int val);
// The recoil rows' handler: pin 27 off ends a forward or backward drive,
// pin 27 on starts the recoil task once and a recoil after a firing.
int tank_shot_back_stop(int pin, int val);

// The recoil task (arg: a heap int the task frees): a pass every 0.5 ms.
void tank_shot_back_stop_task_function(void* arg);
// One pass of the recoil task at monotonic time now_ms. The recoil, its
// cycle and 0204's cool-down are times from their start on that clock.
void tank_shot_back_stop_pass(int64_t now_ms);

// One step of the fire timer: fires duty on pin, or writes 0 while the
// cool-down lasts or when the firing time is over.
void device_shoting_check(int pin, int duty);

// The part of a stop that the turret owns (types 0202 to 0207; others do
// nothing), after the row's stop and defaults: a shot under way ends at
// the stop without arming a recoil, so the next fire press starts a shot
// instead of ending one that is already over and driving the tank back,
// but only once the type's cool-down has passed since the cut; type
// 0204's firing motor (channel 27) goes off, its shot is over (a sensor
// edge after the stop is no shot) and its cool-down runs on; a recoil
// under way, or detected and not yet begun, ends.
void turret_stop_shot(int type);

// Software-PWM handlers of the tank rows of the pin-command table; true
// when the pin is one of the type's channels and the value 0 or 1.
bool tank0202_pwm_value(int pin, int val);
bool tank0203_pwm_value(int pin, int val);
bool tank0204_pwm_value(int pin, int val);
bool tank0206_pwm_value(int pin, int val);
bool tank0207_pwm_value(int pin, int val);

// The angle-limit task (types 0202 to 0204) and one look of it: reads the
// turret zone, stores it and switches off the channel that turns further
// in. Returns the zone (0 free, 1 at 160-180 degrees, 2 at 181-200).
void tank_angle_limit_function(void* arg);
int tank_angle_limit_pass(void);

// Ends the recoil and angle-limit tasks and their pools (nothing in the
// program calls it).
void device_poilthread_close(void);

// Accessors of the 0204 shot sensing.
bool get_backshotstatus(void);
void set_backshotstatus(bool on);
bool getshot_detection_index(void);
void setshot_detection_index(bool on);
void set_tank_shot_index_cool(bool on);
bool get_backstatus(void);
// Under the detection lock: op 0 sets the cool base (ms) from *value, op 3
// starts the cool-down and the firing motor's 1.5 s timeout, op 4 only
// starts the timeout.
void tankshot_detection_backcount(int* value, int op);

// Tests only. The fire timer's clock; whether the recoil and angle-limit
// tasks get threads (without them tests call the passes); all turret state
// as at start.
void turret_set_clock_for_test(int64_t (*now_ms)(void));
void turret_use_threads_for_test(bool use);
void turret_reset_for_test(void);
