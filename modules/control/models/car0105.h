// Type 0105, the ride-on car: a relay board on "/dev/ttyUSB0" (9600 baud)
// switches its four directions with three-byte open and close frames. The
// serial loop, on a thread of its own, listens for the board's replies and
// closes all four directions when they stop (the link stop); the control
// watchdog stops the car when the phone goes silent, as for every type.
// A port that fails is opened again while the loop runs.
#pragma once

#include <sys/types.h>

#include "core/device_state.h"

// Drive function (message 3 and the automatic sequences). It only sets
// the wanted state of the relays: their frames go out on a writer thread
// of this model, 10 ms apart, so the caller never waits for the port. An
// open of one relay of a pair (forward and back, left and right) closes
// the other one first. Modes 1 to 4: moving for an open (which alone arms
// the link stop), still for a close.
command_effect_t car0105_control_change(pwm_ctrl_t* cmd);
// The forward case of the drive function.
void car0105_mode_1_flont(int val);
// Back, forward, left and right close: the type's stop and the link stop.
// What waits for the wire goes first (the writer's frames, and what the
// serial driver still holds), so no open asked for before the stop reaches
// the board after it. Returns at once: a stop never waits for the port
// (the watchdog's holds the lock of every driver's command); a stop the
// port does not take within a second is logged.
void car0105_serial_stop(void);
// Until every frame asked for so far went out, at most timeout_ms; false on
// the timeout. For those that may wait: the set-up, the link stop, the
// shutdown.
bool car0105_settle_after_stop(int timeout_ms);
// Opens and configures the port, then sends the four closes; 0 or -1.
int car0105_serial_init(void);
// The serial loop: returns -1 after the last failed open, otherwise never.
int car0105_serial_run(void);
// The serial loop on a detached thread of its own; 0, or -1.
int car0105_serial_start(void);

// The opens of the loop with their log lines: 0 once one worked, -1 after
// the last try. Built in: 500 tries 10 s apart.
int car0105_serial_open_retry(void);
void car0105_set_retry(int tries, int interval_ms);
// One poll of the loop (after its 10 ms wait): opens a lost port again
// when its reopen is due, reads what arrived, counts silence and sends the
// link stop when the replies stopped. A read error counts as silence.
void car0105_serial_poll(void);
// The period of the reopen tries of a lost port (built in: 1 s).
void car0105_set_reopen_ms(int ms);

// A reply of the board: one read of three bytes or more whose third byte
// is FF or whose fourth is EF.
bool car0105_valid_reply(const unsigned char* buf, ssize_t n);

// Tests only: while held, the writer takes no frame (they wait and are
// replaced as usual).
void car0105_hold_writer_for_test(bool hold);
// Lets the held writer take n more frames, then holds it again.
void car0105_release_writer_for_test(int n);
// Tests only: frames waiting for the writer.
int car0105_waiting_for_test(void);
// Tests only: stops asked for so far.
unsigned long car0105_stops_for_test(void);
// Tests only: until every frame asked for went out, at most timeout_ms;
// false on the timeout.
bool car0105_flush_for_test(int timeout_ms = 5000);
// Tests only: no frame waiting or being written, port closed, link state
// as at start, built-in retries.
void car0105_reset_for_test(void);
// Tests only: a running loop returns after its poll.
void car0105_stop_loop_for_test(void);
// Tests only: 10 ms polls since the last counted reply.
int car0105_link_count_for_test(void);
// Tests only: a serial loop is running (on whichever thread).
bool car0105_loop_running_for_test(void);
