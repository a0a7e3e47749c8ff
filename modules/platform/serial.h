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

// A descriptor (blocking unless nonblocking, close-on-exec, not the
// controlling terminal), or -1. Baud rates: the standard ones from 1200 to
// 921600. Pending input and output are discarded. Never waits for a carrier.
int serial_open(const std::string& path, int baud, serial_step_t* failed = nullptr, bool nonblocking = false);
// Reads what arrives within timeout_ms (0 = what is there now, -1 = wait);
// bytes, 0 on timeout, -1 on error (a hung-up device included: EIO).
ssize_t serial_read(int fd, void* buf, size_t len, int timeout_ms);
void serial_close(int fd);

// Writes for a link that may stall, on a descriptor opened nonblocking: a
// writer that never sits inside the driver can give up a frame the port
// has not taken yet.
//
// One write that never waits: the bytes the driver took (0 when it has no
// room), or -1 with errno on an error.
ssize_t serial_write_now(int fd, const void* data, size_t len);
// Until a write would not wait (1; it may still fail, a hung-up port),
// wake_fd (-1 for none) is readable or timeout_ms passed (0), or the poll
// itself failed (-1). wake_fd is left as it is.
int serial_wait_writable(int fd, int wake_fd, int timeout_ms);
// What the driver holds and has not sent is dropped: bytes of a link that
// stalled never reach the far side once it reads again.
void serial_discard_output(int fd);
