// The port of a serial model (the 0105 relay board, the 0403 positioning
// receiver): opened, written, closed and its state changed under one lock,
// so a frame from a drive command and one from the link stop never
// interleave.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"

struct model_serial_t {
    std::mutex mu;
    unique_fd fd;
    std::string path;
    bool open = false;
};

// Closes what is open and opens the board's /dev/ttyUSB0 at baud; the
// failing step goes to standard error. Caller holds port.mu. 0, or -1.
int model_serial_open_locked(model_serial_t& port, int baud);
// What has arrived so far, without waiting: bytes, 0 for none, -1 when the
// port is not open or the read failed. The reading loop is the only one
// that closes the port, so the read itself runs without the lock.
ssize_t model_serial_read_now(model_serial_t& port, unsigned char* buf, size_t len);
// Closed and forgotten (tests).
void model_serial_reset(model_serial_t& port);
