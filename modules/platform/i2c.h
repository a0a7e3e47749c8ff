// The I2C character device: open a bus, select a slave address, write,
// read. The Linux backend talks to i2c-dev; the sim backend stands in for
// the board's one device, an ADS1115 converter at 0x48.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace i2c {

enum class Backend { Linux, Sim };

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

namespace i2c_sim {

constexpr uint8_t kAds1115Address = 0x48;

void reset();                           // channels 0 V, nothing failing, bus present
void set_present(bool present);         // whether open_bus finds the bus
void set_channel_volts(int ch, double volts);
void set_channel_raw(int ch, int16_t raw);
void set_fail_writes(bool fail);        // every write transfers nothing
void set_fail_reads(bool fail);
// Every write as sent, register byte first, with the address it went to.
struct Transfer {
    uint8_t addr;
    std::vector<uint8_t> bytes;
};
std::vector<Transfer> writes();

}  // namespace i2c_sim
