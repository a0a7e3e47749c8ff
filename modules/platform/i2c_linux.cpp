// The board's bus through Linux i2c-dev.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/i2c_backend.h"
#include "platform/unique_fd.h"

namespace {

int open_bus(const char* path)
{
    unique_fd fd(::open(path, O_RDWR | O_CLOEXEC));
    // 0 would read as "not open" to callers
    if (fd.get() == 0)
        return fcntl(fd.get(), F_DUPFD_CLOEXEC, 1);
    return fd.release();
}

void close_bus(int fd)
{
    // open_bus never hands out 0, so only descriptors above 0 are closed and a -1 from a failed
    // open is ignored.
    if (fd > 0)
        ::close(fd);
}

// I2C_SLAVE ties the following reads and writes on this descriptor to addr, e.g. 0x48.
int select_address(int fd, uint8_t addr) { return ioctl(fd, I2C_SLAVE, static_cast<long>(addr)) < 0 ? -1 : 0; }
ssize_t write_bytes(int fd, const uint8_t* data, size_t len) { return ::write(fd, data, len); }
ssize_t read_bytes(int fd, uint8_t* buf, size_t len) { return ::read(fd, buf, len); }

}  // namespace

const i2c_ops_t i2c_linux_ops = {open_bus, close_bus, select_address, write_bytes, read_bytes};
