// Type 0105, the ride-on car: a relay board on "/dev/ttyUSB0" (9600 baud)
// switches its four directions with three-byte open and close frames. The
// serial loop on the control watchdog thread listens for the board's
// replies and closes all four directions when they stop: for this type it
// is the only dead-man protection.
#pragma once

#include <sys/types.h>

#include "core/device_state.h"

// Drive function (message 3 and the automatic sequences).
void car0105_control_change(pwm_ctrl_t* cmd);
// The forward case of the drive function.
void car0105_mode_1_flont(int val);
// Back, forward, left and right close: the type's stop and the link stop.
void car0105_serial_stop(void);
// Opens and configures the port, then sends the four closes; 0 or -1.
int car0105_serial_init(void);
// The serial loop: returns -1 after the last failed open, otherwise never.
int car0105_serial_run(void);

// The opens of the loop with their log lines: 0 once one worked, -1 after
// the last try. Built in: 500 tries 10 s apart.
int car0105_serial_open_retry(void);
void car0105_set_retry(int tries, int interval_ms);
// One poll of the loop (after its 10 ms wait): reads what arrived, counts
// silence and sends the link stop when the replies stopped.
void car0105_serial_poll(void);

// A reply of the board: one read of three bytes or more whose third byte
// is FF or whose fourth is EF.
bool car0105_valid_reply(const unsigned char* buf, ssize_t n);

// Tests only: port closed, link state as at start, built-in retries.
void car0105_reset_for_test(void);
// Tests only: a running loop returns after its poll.
void car0105_stop_loop_for_test(void);
// Tests only: 10 ms polls since the last counted reply.
int car0105_link_count_for_test(void);
