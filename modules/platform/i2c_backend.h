// What an I2C backend provides: the five bus calls of platform/i2c.h as one
// table. i2c.cpp forwards every call to the table selected at start-up.
// Internal to the platform module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct i2c_ops_t {
    int (*open_bus)(const char* path);
    void (*close_bus)(int fd);
    int (*select_address)(int fd, uint8_t addr);
    ssize_t (*write)(int fd, const uint8_t* data, size_t len);
    ssize_t (*read)(int fd, uint8_t* buf, size_t len);
};

extern const i2c_ops_t i2c_linux_ops;  // i2c_linux.cpp
extern const i2c_ops_t i2c_sim_ops;    // i2c_sim.cpp
extern const i2c_ops_t i2c_none_ops;   // i2c_none.cpp
