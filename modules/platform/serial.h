// Serial links of the serial models (relay board, servo controller,
// positioning receiver): a tty in raw mode (no echo, no line editing, no
// flow control, no CR/LF translation either way), 8N1, modem lines
// ignored, reads that return at once with what has arrived. The device is
// the backend (serial_tty.cpp); tests give it a pseudo-terminal.
//
// The descriptor is the caller's: keep it in a unique_fd or close it with
// serial_close. Writes go through write_all (platform/write_all.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The step of serial_open that failed; errno keeps the system's reason.
enum class serial_step_t {
    none,
    baud,            // not a supported rate (EINVAL)
    open,            // the device itself
    get_attributes,  // tcgetattr
    set_attributes,  // tcsetattr, or back to blocking
};

// A descriptor (blocking, close-on-exec, not the controlling terminal), or
// -1. Baud rates: the standard ones from 1200 to 921600. Pending input and
// output are discarded. Never waits for a carrier.
int serial_open(const std::string& path, int baud, serial_step_t* failed = nullptr);
// Reads what arrives within timeout_ms (0 = what is there now, -1 = wait);
// bytes, 0 on timeout, -1 on error (a hung-up device included: EIO).
ssize_t serial_read(int fd, void* buf, size_t len, int timeout_ms);
void serial_close(int fd);
