// The port of a serial model (the 0105 relay board, the 0403 positioning
// receiver): opened, written, closed and its state changed under one lock,
// so a frame from a drive command and one from the link stop never
// interleave.
//
// A port that fails (a read or write error: the adapter pulled, the far
// side gone) is marked lost; the model's reading loop, the only one that
// closes it, opens the path again every reopen period until a device
// answers there, so a board that comes back gets the frames again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"

struct model_serial_t {
    std::mutex mu;
    unique_fd fd;
    std::string path;
    bool open = false;
    // Opens so far: a writer that waited can tell that its port was opened
    // again meanwhile (another board, maybe).
    unsigned long opens = 0;
    // Reading loop only: when the next reopen may be tried (monotonic ms).
    int64_t next_reopen_ms = 0;
};

// Closes what is open and opens the board's /dev/ttyUSB0 at baud (with
// non-blocking writes when asked: platform/serial.h); the failing step goes
// to standard error unless quiet. Caller holds port.mu. 0, or -1.
int model_serial_open_locked(model_serial_t& port, int baud, bool quiet = false, bool nonblocking = false);
// What has arrived so far, without waiting: bytes, 0 for none, -1 when the
// port is not open or the read failed (a failed read marks it lost). The
// reading loop is the only one that closes the port, so the read itself
// runs without the lock.
ssize_t model_serial_read_now(model_serial_t& port, unsigned char* buf, size_t len);
// After a failed write or read on an open port: no more frames go out on
// it until it is opened again; the warning names the path and the error.
// Caller holds port.mu.
void model_serial_lost_locked(model_serial_t& port, int err);
bool model_serial_is_open(model_serial_t& port);
// The reading loop, while the port is not open: true when a reopen is due
// at now_ms (at most one try per period_ms; the first try at once).
bool model_serial_reopen_due(model_serial_t& port, int64_t now_ms, int period_ms);
// Closed and forgotten (tests).
void model_serial_reset(model_serial_t& port);
