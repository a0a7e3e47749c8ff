#include "control/models/model_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/serial.h"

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
    ssize_t n = serial_read(fd, buf, len, 0);
    if (n < 0) {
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
