// Test controls of the sim I2C backend: the ADS1115's channel values,
// failures to inject, and every write as it was sent.
#pragma once

#include <cstdint>
#include <vector>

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
