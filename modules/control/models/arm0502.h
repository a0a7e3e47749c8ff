// Type 0502, the robot arm: a servo controller with six servos (0 to 5)
// and a wheeled chassis on one serial port (115200 baud), commanded with
// short ASCII frames. The port is $ARM0502_SERIAL when set and not empty,
// else "/dev/ttyUSB0"; it opens at set-up and again on the next frame after
// a write error.
//
// The frames go out on a writer thread of this model, so no caller waits
// for a board that does not read: the newest frame of a servo, of the
// servos 1-3 group and of the chassis replaces an older one still waiting,
// and a stop drops what waits (in the writer and in the serial driver)
// before its own frames.
#pragma once

#include "core/device_state.h"

// Set-up stop entry: opens the port and centres every servo (1500 us).
void arm0502_control_stop_init(void);
// The type's stop: chassis stop "$TZ!" and servo stop "$DST!"; the
// chassis state is forgotten. Nothing asked before it reaches the board
// after it. Returns at once: a stop never waits for the port.
void arm0502_serial_stop_all(void);
// Until every frame asked for so far went out or gave way, at most
// timeout_ms; false on the timeout. For those that may wait: the shutdown,
// the sequences' stops.
bool arm0502_settle_after_stop(int timeout_ms);
// Drive function: chassis (modes 1-4), the stop (10, as the type's stop),
// servo stops (11, 21-26 with val 0) and servo moves (21-26 with
// 500..2500 us, type the move time). Moving for a chassis drive and a
// servo move; still for the stops; none for a value out of range
// (refused) or a mode it has no use for.
command_effect_t arm0502_control_change(pwm_ctrl_t* cmd);
// Jog buttons of the pin commands (pins 5, 7, 9, 10, 24, 26, 253, 254);
// true for those pins with a value of 0 or more.
bool arm0502_pwm_value(int pin, int val);
// Watchdog start: tries to open the port; 0 once open, -1 after the last
// try. Built in: 20 tries 1 s apart.
int arm0502_serial_run(void);
void arm0502_set_retry(int tries, int interval_ms);

// One frame as it is, behind what waits, never replaced; waits for it (at
// most a second): bytes written or -1 (the port is opened first when it is
// not; a write error closes it).
int arm0502_send_raw(const char* data, int len);
// One single-servo frame, pulse clamped to 500..2500 and time to 0..9999.
int arm0502_send_one(int servo, int pulse, int time);

// Tests only: while held, the writer takes no frame (they wait and are
// replaced as usual).
void arm0502_hold_writer_for_test(bool hold);
// Tests only: frames waiting for the writer.
int arm0502_waiting_for_test(void);
// Tests only: until every frame asked for went out, at most timeout_ms.
bool arm0502_flush_for_test(int timeout_ms = 5000);
// Tests only: no frame waiting or being written, port closed, servos at
// 1500, chassis at rest, built-in retries.
void arm0502_reset_for_test(void);
// Tests only: the last pulse stored for a servo.
int arm0502_servo_for_test(int servo);
