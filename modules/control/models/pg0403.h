// Type 0403, the positioning device: switches the receiver on
// "/dev/ttyUSB0" (115200 baud) into continuous output with one Modbus RTU
// command, keeps the last position of up to 30 tags and publishes every
// known tag about twice a second on "positioning/<device number>".
#pragma once

#include <sys/types.h>

// The whole reader, on the control watchdog thread: -1 when the port
// cannot be started, otherwise it never returns.
int pg0403_serial_run(void);
// Opens and configures the port and sends the start command; 0 or -1.
int pg0403_serial_init_send(void);
// One position report through every live broker.
void pg0403_serial_gpssend_mqtt_json(int id, unsigned short x, unsigned short y);
// One pass of the reader (before its 10 ms wait): one read, taken as at
// most one record, then the reports every 51 passes. While the port is
// lost (a read or write error) the stored tags are forgotten, nothing is
// reported, and the port is opened again (start command included) once
// per reopen period.
void pg0403_serial_pass(void);
// The period of the reopen tries of a lost port (built in: 1 s).
void pg0403_set_reopen_ms(int ms);

// What one read delivered, taken as at most one position record: the
// tag stored, or -1 when the bytes are not a valid record of tags 0..29.
int pg0403_serial_record(const unsigned char* buf, ssize_t n);

// CRC-16/Modbus of a frame (sent low byte first).
unsigned short pg0403_crc16(const unsigned char* data, int len);

// Tests only: port closed, tag table and counter as at start.
void pg0403_reset_for_test(void);
// Tests only: the stored position of a tag (0..29).
void pg0403_tag_for_test(int tag, unsigned short* x, unsigned short* y);
// Tests only: a running reader returns after its pass.
void pg0403_stop_loop_for_test(void);
