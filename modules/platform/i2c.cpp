/*
 * Routes the five bus calls through the table of the selected backend, held in an atomic pointer
 * stored with release and loaded with acquire, so a switch of backend reaches calls on any thread.
 * Sim is in use until select_backend is called.
 */
#include "platform/i2c.h"

#include <atomic>

#include "platform/i2c_backend.h"

namespace {

std::atomic<i2c::Backend> s_backend{i2c::Backend::Sim};
std::atomic<const i2c_ops_t*> s_ops{&i2c_sim_ops};

const i2c_ops_t& ops() { return *s_ops.load(std::memory_order_acquire); }

const i2c_ops_t* table_of(i2c::Backend b)
{
    switch (b) {
    case i2c::Backend::Linux: return &i2c_linux_ops;
    case i2c::Backend::Sim: return &i2c_sim_ops;
    case i2c::Backend::None: break;
    }
    // An enum value outside the three cases also lands on the none table.
    return &i2c_none_ops;
}

}  // namespace

namespace i2c {

void select_backend(Backend b)
{
    s_backend.store(b);
    s_ops.store(table_of(b), std::memory_order_release);
}

Backend backend() { return s_backend.load(); }

int open_bus(const std::string& path) { return ops().open_bus(path.c_str()); }
void close_bus(int fd) { ops().close_bus(fd); }
int select_address(int fd, uint8_t addr) { return ops().select_address(fd, addr); }
ssize_t write(int fd, const uint8_t* data, size_t len) { return ops().write(fd, data, len); }
ssize_t read(int fd, uint8_t* buf, size_t len) { return ops().read(fd, buf, len); }

}  // namespace i2c
