/*
 * Keeps one serial link to a model's controller: opening it, reading, marking it lost on a read
 * error, rate-limiting reopens, and writing frames. The port's mutex guards the open flag, the
 * descriptor and the count of opens; reads and waits for space run outside it, so a blocked read
 * or wait never holds the other side. Functions ending in _locked take no lock themselves;
 * read_now calls lost_locked with port.mu held. A lost port keeps its descriptor until a reopen or
 * reset closes it.
 */
#include "control/models/model_serial.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/serial.h"

// Any earlier descriptor is closed first and the port marked closed, so a failed open leaves it
// closed; quiet only skips the messages, the result is -1 either way.
int model_serial_open_locked(model_serial_t& port, int baud, bool quiet, bool nonblocking)
{
    port.fd.reset();
    port.open = false;
    port.path = root_path("/dev/ttyUSB0");
    serial_step_t step = serial_step_t::none;
    int fd = serial_open(port.path, baud, &step, nonblocking);
    if (fd < 0) {
        if (quiet)
            return -1;
        const char* why = strerror(errno);
        // step tells which stage of serial_open failed, and that picks the message.
        if (step == serial_step_t::get_attributes)
            fprintf(stderr, "Error: tcgetattr failed - %s\n", why);
        else if (step == serial_step_t::set_attributes)
            fprintf(stderr, "Error: tcsetattr failed - %s\n", why);
        else
            fprintf(stderr, "Error: Failed to open serial port %s - %s\n", port.path.c_str(), why);
        return -1;
    }
    port.fd.reset(fd);
    port.open = true;
    // opens counts successful opens; model_serial_put compares it across a wait to notice a
    // reopen.
    port.opens++;
    return 0;
}

ssize_t model_serial_read_now(model_serial_t& port, unsigned char* buf, size_t len)
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(port.mu);
        fd = port.open ? port.fd.get() : -1;
    }
    if (fd < 0)
        return -1;
    // Read outside the lock so writers are not held up while it runs.
    ssize_t n = serial_read(fd, buf, len, 0);
    if (n < 0) {
        // errno is saved before locking, since lost_locked needs it for its log line.
        const int err = errno;
        std::lock_guard<std::mutex> lock(port.mu);
        // a writer may have marked it lost in between
        if (port.open && port.fd.get() == fd)
            model_serial_lost_locked(port, err);
    }
    return n;
}

void model_serial_lost_locked(model_serial_t& port, int err)
{
    if (!port.open)
        return;
    // The descriptor stays until the reading loop closes it, so a read
    // under way never meets a number that was given to another file.
    port.open = false;
    my_zlog_warn("Serial port %s lost (%s), reopening", port.path.c_str(), strerror(err));
}

bool model_serial_is_open(model_serial_t& port)
{
    std::lock_guard<std::mutex> lock(port.mu);
    return port.open;
}

bool model_serial_reopen_due(model_serial_t& port, int64_t now_ms, int period_ms)
{
    // With period 1000: a call at 0 (next 0) is due and sets next to 1000, one at 500 is not, one
    // at 1000 is again.
    if (now_ms < port.next_reopen_ms)
        return false;
    port.next_reopen_ms = now_ms + period_ms;
    return true;
}

void model_serial_reset(model_serial_t& port)
{
    std::lock_guard<std::mutex> lock(port.mu);
    port.fd.reset();
    port.open = false;
    port.path.clear();
    port.next_reopen_ms = 0;
}

// Returns none when no byte went out, broken when only part of the frame did, whole when all of it
// did.
serial_put_t model_serial_put(model_serial_t& port, const void* data, size_t len, int wake_fd, int wait_ms,
                              const serial_put_hooks_t& hooks)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto cut = [&] { return hooks.cut && hooks.cut(); };
    size_t done = 0;
    unsigned long opens = 0;
    bool waited = false;
    bool full_said = false;
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(port.mu);
            // A changed opens count after a wait means the port was reopened; the rest of the
            // frame must not go to the new connection.
            if (waited && port.opens != opens)
                return done == 0 ? serial_put_t::none : serial_put_t::broken;
            if (!port.open) {
                if (done == 0 && hooks.not_open)
                    hooks.not_open();
                return done == 0 ? serial_put_t::none : serial_put_t::broken;
            }
            fd = port.fd.get();
            opens = port.opens;
            const ssize_t n = serial_write_now(fd, bytes + done, len - done);
            if (n < 0) {
                const int err = errno;
                if (hooks.failed)
                    hooks.failed(err);
                return done == 0 ? serial_put_t::none : serial_put_t::broken;
            }
            // Zero bytes written means no room for now; the full hook fires at most once per put.
            if (n == 0 && !full_said) {
                full_said = true;
                if (hooks.full)
                    hooks.full();
            }
            done += static_cast<size_t>(n);
            if (done == len)
                return serial_put_t::whole;
        }
        // asked before each write that follows a wait
        waited = true;
        while (!cut()) {
            const int ready = serial_wait_writable(fd, wake_fd, wait_ms);
            uint64_t woken;
            // Clears the wake counter so one wake does not end every later wait at once; a failed
            // read, with nothing pending, is ignored.
            if (wake_fd >= 0 && read(wake_fd, &woken, sizeof woken) < 0) {
                // nothing to clear
            }
            if (hooks.waited)
                hooks.waited();
            if (ready != 0)
                break;
        }
        if (cut()) {
            // A cut after part of the frame went out drops what is still queued, so no half frame
            // is left pending.
            if (done > 0) {
                model_serial_discard_output(port);
                if (hooks.discarded)
                    hooks.discarded();
            }
            return done == 0 ? serial_put_t::none : serial_put_t::broken;
        }
    }
}

void model_serial_discard_output(model_serial_t& port)
{
    std::lock_guard<std::mutex> lock(port.mu);
    if (port.open)
        serial_discard_output(port.fd.get());
}

bool model_writer_running_locked(model_writer_thread_t& t, void* (*body)(void*), const char* model)
{
    // The thread starts at most once; after a failure, failed stays set, no later call tries
    // again, and this keeps returning false so the caller writes its frames itself.
    if (!t.started && !t.failed) {
        t.wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        pthread_t thread;
        if (t.wake_fd && pthread_create(&thread, nullptr, body, nullptr) == 0) {
            pthread_detach(thread);
            t.started = true;
        } else {
            t.failed = true;
            my_zlog_error("%s frame writer could not start: frames are written by the caller", model);
        }
    }
    return t.started;
}
