#include "control/models/model_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fileroot.h"
#include "platform/serial.h"

int model_serial_open_locked(model_serial_t& port, int baud)
{
    port.fd.reset();
    port.open = false;
    port.path = root_path("/dev/ttyUSB0");
    serial_step_t step = serial_step_t::none;
    int fd = serial_open(port.path, baud, &step);
    if (fd < 0) {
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
    return 0;
}

ssize_t model_serial_read_now(model_serial_t& port, unsigned char* buf, size_t len)
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(port.mu);
        fd = port.open ? port.fd.get() : -1;
    }
    return fd >= 0 ? serial_read(fd, buf, len, 0) : -1;
}

void model_serial_reset(model_serial_t& port)
{
    std::lock_guard<std::mutex> lock(port.mu);
    port.fd.reset();
    port.open = false;
    port.path.clear();
}
