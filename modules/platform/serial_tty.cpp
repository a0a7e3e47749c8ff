#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial.h"
#include "platform/unique_fd.h"

namespace {

speed_t speed_of(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

int fail(serial_step_t* failed, serial_step_t step)
{
    if (failed)
        *failed = step;
    return -1;
}

// Raw 8N1: every byte through unchanged both ways, no software or hardware
// flow control, modem lines ignored, reads that never wait.
void make_raw(termios& tio, speed_t speed)
{
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
}

}  // namespace

int serial_open(const std::string& path, int baud, serial_step_t* failed, bool nonblocking)
{
    speed_t speed = speed_of(baud);
    if (speed == 0) {
        errno = EINVAL;
        return fail(failed, serial_step_t::baud);
    }
    // non-blocking so that the open never waits for a carrier; blocking
    // again once the modem lines are ignored, unless asked otherwise
    unique_fd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fail(failed, serial_step_t::open);
    termios tio;
    if (tcgetattr(fd.get(), &tio) != 0)
        return fail(failed, serial_step_t::get_attributes);
    make_raw(tio, speed);
    int flags = fcntl(fd.get(), F_GETFL);
    if (tcsetattr(fd.get(), TCSANOW, &tio) != 0 || flags < 0 || fcntl(fd.get(), F_SETFL, nonblocking ? flags : flags & ~O_NONBLOCK) != 0)
        return fail(failed, serial_step_t::set_attributes);
    tcflush(fd.get(), TCIOFLUSH);
    if (failed)
        *failed = serial_step_t::none;
    return fd.release();
}

ssize_t serial_read(int fd, void* buf, size_t len, int timeout_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&pfd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    // A tty that was hung up (the adapter pulled, the far side closed)
    // reads as an empty end of file for ever: that is an error, not quiet.
    if (n == 0 && (pfd.revents & (POLLHUP | POLLERR))) {
        errno = EIO;
        return -1;
    }
    return n;
}

void serial_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

ssize_t serial_write_now(int fd, const void* data, size_t len)
{
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n;
}

int serial_wait_writable(int fd, int wake_fd, int timeout_ms)
{
    pollfd pfd[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int r = poll(pfd, 2, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (pfd[0].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // an error or a hang-up is for the write to report
    return (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP)) ? 1 : 0;
}

void serial_discard_output(int fd)
{
    if (fd >= 0)
        tcflush(fd, TCOFLUSH);
}
