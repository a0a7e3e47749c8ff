/*
 * Calls write() until all `len` bytes are taken, retrying on EINTR, polling up to 100 ms on
 * EAGAIN, and stopping on any other error or on a write that took nothing.
 */
#include "platform/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

size_t write_all(int fd, const void* data, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{fd, POLLOUT, 0};
                // A timed-out poll also loops back, so the loop ends only when the descriptor
                // takes bytes or reports an error.
                if (poll(&pfd, 1, 100) >= 0 || errno == EINTR)
                    continue;
            }
            break;
        }
        if (n == 0) {
            errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}
