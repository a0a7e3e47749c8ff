// The I2C character device: open a bus, select a slave address, write,
// read. Backends: "board" talks to Linux i2c-dev, "sim" stands in for the
// board's one device, an ADS1115 converter at 0x48 (its test controls are
// in platform/i2c_sim.h), "none" finds no bus.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace i2c {

enum class Backend { Linux, Sim, None };

// Chosen once at start-up from the settings (tests switch between runs).
void select_backend(Backend backend);
Backend backend();

// A descriptor above 0, or -1.
int open_bus(const std::string& path);
void close_bus(int fd);
// 0, or -1 when the address cannot be selected.
int select_address(int fd, uint8_t addr);
// Bytes moved, or -1.
ssize_t write(int fd, const uint8_t* data, size_t len);
ssize_t read(int fd, uint8_t* buf, size_t len);

}  // namespace i2c
