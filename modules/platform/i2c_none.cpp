// No I2C bus at all: nothing opens, nothing moves.
#include "platform/i2c_backend.h"

namespace {

int open_bus(const char*) { return -1; }
void close_bus(int) {}
int select_address(int, uint8_t) { return -1; }
ssize_t write_bytes(int, const uint8_t*, size_t) { return -1; }
ssize_t read_bytes(int, uint8_t*, size_t) { return -1; }

}  // namespace

const i2c_ops_t i2c_none_ops = {open_bus, close_bus, select_address, write_bytes, read_bytes};
