// Serial ports in raw mode: no echo, no line editing, no CR/LF translation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// A descriptor, or -1. Baud rates: the standard ones from 1200 to 921600.
int serial_open(const std::string& path, int baud);
// Writes every byte (retrying short writes); 0, or -1 on failure.
int serial_write_all(int fd, const void* data, size_t len);
// Reads what arrives within timeout_ms (0 = what is there now); bytes, 0 on timeout, -1 on error.
ssize_t serial_read(int fd, void* buf, size_t len, int timeout_ms);
void serial_close(int fd);
