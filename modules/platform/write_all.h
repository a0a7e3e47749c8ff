// Writing a whole buffer to a descriptor: short writes continue where they
// stopped, interrupted ones are retried, and a descriptor that would block
// is waited on (up to 100 ms at a time) until it takes more.
#pragma once

#include <cstddef>

// The bytes written: len, or fewer on failure with errno set (EIO when the
// descriptor took nothing without an error).
size_t write_all(int fd, const void* data, size_t len);
