// No GPIO at all: set-up fails (so start-up stops with its message), writes
// go nowhere, reads are low.
#include "platform/gpio_backend.h"
#include "platform/gpio_constants.h"

namespace {

int setup() { return -1; }
void ignore(int, int) {}
int read_low(int) { return LOW; }
void ignore_range(int, unsigned) {}
int create_fails(int, int, int) { return -1; }

}  // namespace

const gpio_ops_t gpio_none_ops = {
    setup, ignore, ignore, ignore, read_low, ignore, ignore, ignore_range, create_fails, ignore,
};
