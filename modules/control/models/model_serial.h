// The port of a serial model (the 0105 relay board, the 0502 servo
// controller, the 0403 positioning receiver): opened, written, closed and
// its state changed under one lock, so a frame from a drive command and
// one from a stop never interleave.
//
// A port that fails (a read or write error: the adapter pulled, the far
// side gone) is marked lost; the model's reading loop, the only one that
// closes it, opens the path again every reopen period until a device
// answers there, so a board that comes back gets the frames again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The writers of the serial models put their frames on a port opened with
// non-blocking writes, from a thread of their own, so that no caller waits
// for a board that does not read.
//
// What became of one frame: on the wire whole, nothing of it taken, or a
// part of it taken (the board may have seen anything of it).
enum class serial_put_t { whole, none, broken };

// What the model says and does while one of its frames goes out. Each may
// be empty.
struct serial_put_hooks_t {
    // True once the frame is to give way (a stop asked after it): what the
    // port has not taken of it is given up.
    std::function<bool()> cut;
    // Each time a wait for room ends.
    std::function<void()> waited;
    // Under port.mu: the port is not open and nothing of the frame went.
    std::function<void()> not_open;
    // Under port.mu: the first write of the frame that found no room.
    std::function<void()> full;
    // Under port.mu: the write failed with err; the model marks its port.
    std::function<void(int)> failed;
    // What the driver held was dropped (a cut frame that was partly taken).
    std::function<void()> discarded;
};

// One frame, whole. The write never waits inside the driver: while the
// port has no room the writer waits on it without the port's lock, for at
// most wait_ms at a time, and wake_fd (an eventfd, -1 for none) readable or
// cut() ends that wait; what the driver took of a cut frame is dropped, so
// the board never gets half a frame before what follows. A port opened
// again meanwhile (another board, maybe) takes nothing more of it.
serial_put_t model_serial_put(model_serial_t& port, const void* data, size_t len, int wake_fd, int wait_ms,
                              const serial_put_hooks_t& hooks);
// What the driver holds and has not sent is dropped.
void model_serial_discard_output(model_serial_t& port);

// A model's writer thread and its wake-up (an eventfd), started once;
// caller holds the writer's lock. Without a thread (no eventfd, no
// thread) the model's callers write themselves, which is said once under
// its name. True while the thread runs.
struct model_writer_thread_t {
    unique_fd wake_fd;
    bool started = false;
    bool failed = false;
};
bool model_writer_running_locked(model_writer_thread_t& t, void* (*body)(void*), const char* model);
