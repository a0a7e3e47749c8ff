// An ADS1115 converter at 0x48, the board's one I2C device: a config write
// starts a conversion of one channel, a read of register 0 gives its value.
// Nothing else answers on the bus.
#include "platform/i2c_sim.h"

#include <cmath>
#include <mutex>

#include "platform/i2c_backend.h"

namespace {

// The only descriptor open_bus hands out; every other operation returns -1 for any other value, so
// a descriptor from another backend never touches this state.
constexpr int kSimFd = 4242;

// One bus state for the whole process. select_address sets `addr` for the writes and reads that
// follow, a write sets `pointer`, and `pointer` decides what a read returns.
struct Sim {
    std::mutex mu;
    bool present = true;
    bool fail_writes = false;
    bool fail_reads = false;
    int16_t raw[4] = {0, 0, 0, 0};
    uint8_t addr = 0;
    uint8_t pointer = 0;
    int converted_channel = 0;   // channel of the last started conversion
    uint16_t config = 0x8583;    // the converter's power-on value
    std::vector<i2c_sim::Transfer> writes;
};

Sim& sim()
{
    // Allocated once and never deleted, so calls made during static destruction still find the
    // state.
    static Sim* s = new Sim;
    return *s;
}

int open_bus(const char*)
{
    std::lock_guard<std::mutex> lock(sim().mu);
    // While set_present(false) is in force, opening fails with -1.
    return sim().present ? kSimFd : -1;
}

void close_bus(int) {}

int select_address(int fd, uint8_t addr)
{
    if (fd != kSimFd)
        return -1;
    std::lock_guard<std::mutex> lock(sim().mu);
    sim().addr = addr;
    return 0;
}

ssize_t write_bytes(int fd, const uint8_t* data, size_t len)
{
    if (fd != kSimFd)
        return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    // The write is recorded before any failure check, so writes() also shows refused ones: those
    // while failing, those to another address, and empty ones.
    s.writes.push_back({s.addr, std::vector<uint8_t>(data, data + len)});
    if (s.fail_writes || s.addr != i2c_sim::kAds1115Address || len == 0)
        return -1;
    // The low two bits of the first byte select the register; a one-byte write only moves the
    // pointer.
    s.pointer = data[0] & 0x03;
    if (s.pointer == 1 && len >= 3) {
        // The config word arrives high byte first; bytes past the third are ignored.
        s.config = static_cast<uint16_t>(data[1] << 8 | data[2]);
        if (s.config & 0x8000) {
            // multiplexer 100..111: AINx against ground
            int mux = (s.config >> 12) & 0x7;
            // Example: config 0xC383 has bit 15 set and (0xC383 >> 12) & 7 = 4, so channel 0 is
            // converted. Mux values 0 to 3 leave the previous channel in place.
            if (mux >= 4)
                s.converted_channel = mux - 4;
        }
    }
    // Reports every byte as taken, even those past the three that are used.
    return static_cast<ssize_t>(len);
}

ssize_t read_bytes(int fd, uint8_t* buf, size_t len)
{
    if (fd != kSimFd)
        return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fail_reads || s.addr != i2c_sim::kAds1115Address)
        return -1;
    // Register 0 gives the stored raw value of the last converted channel; registers 1, 2 and 3
    // all read back the config word.
    uint16_t value = s.pointer == 0 ? static_cast<uint16_t>(s.raw[s.converted_channel]) : s.config;
    for (size_t i = 0; i < len; i++)
        buf[i] = i == 0 ? static_cast<uint8_t>(value >> 8) : (i == 1 ? static_cast<uint8_t>(value) : 0);
    return static_cast<ssize_t>(len);
}

}  // namespace

const i2c_ops_t i2c_sim_ops = {open_bus, close_bus, select_address, write_bytes, read_bytes};

namespace i2c_sim {

void reset()
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    s.present = true;
    s.fail_writes = s.fail_reads = false;
    for (auto& r : s.raw)
        r = 0;
    s.addr = s.pointer = 0;
    s.converted_channel = 0;
    // Same power-on value as the initializer in Sim.
    s.config = 0x8583;
    s.writes.clear();
}

void set_present(bool present)
{
    std::lock_guard<std::mutex> lock(sim().mu);
    sim().present = present;
}

void set_channel_raw(int ch, int16_t raw)
{
    // Channels outside 0 to 3 are ignored without an error.
    if (ch < 0 || ch > 3)
        return;
    std::lock_guard<std::mutex> lock(sim().mu);
    sim().raw[ch] = raw;
}

void set_channel_volts(int ch, double volts)
{
    // ±6.144 V full scale
    double raw = std::round(volts * 32768.0 / 6.144);
    // Example: 3.072 V gives round(3.072 * 32768 / 6.144) = 16384. 7 V gives 37333 and is clamped
    // to 32767; -6.144 V gives exactly -32768.
    if (raw > 32767)
        raw = 32767;
    if (raw < -32768)
        raw = -32768;
    set_channel_raw(ch, static_cast<int16_t>(raw));
}

void set_fail_writes(bool fail)
{
    std::lock_guard<std::mutex> lock(sim().mu);
    sim().fail_writes = fail;
}

void set_fail_reads(bool fail)
{
    std::lock_guard<std::mutex> lock(sim().mu);
    sim().fail_reads = fail;
}

std::vector<Transfer> writes()
{
    std::lock_guard<std::mutex> lock(sim().mu);
    // A copy is taken under the lock, so the caller holds a snapshot.
    return sim().writes;
}

}  // namespace i2c_sim
