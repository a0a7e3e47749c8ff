// The device-control settings: the I2C backend, its device and the sim
// converter's channels.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/i2c_sim.h"

namespace {

// One conversion of the sim converter, as raw counts.
int16_t sim_raw(int ch)
{
    // This drives the simulated converter at address 0x48 the way a host reads a single
    // conversion. It writes the config register with the channel shifted into its first data byte,
    // points back at register 0, then reads two bytes.
    int fd = i2c::open_bus("/dev/i2c-2");
    i2c::select_address(fd, 0x48);
    const uint8_t config[3] = {0x01, static_cast<uint8_t>(0xC1 | ch << 4), 0x83};
    const uint8_t pointer = 0x00;
    uint8_t raw[2] = {0, 0};
    i2c::write(fd, config, 3);
    i2c::write(fd, &pointer, 1);
    i2c::read(fd, raw, 2);
    // The two bytes are joined high byte first and read as a signed 16-bit count.
    return static_cast<int16_t>(raw[0] << 8 | raw[1]);
}

TEST(ControlSettings, BuiltIn)
{
    settings_t s = settings_builtin();
    // The built-in backend is "board" only when the board backend was compiled in.
    EXPECT_EQ(s.i2c_backend, gpio::board_backend_built() ? "board" : "sim");
    EXPECT_EQ(s.i2c_device, "/dev/i2c-2");
    EXPECT_EQ(s.i2c_sim_volts, (std::vector<double>{4.2, 4.3, 2.525, 0.0}));
}

TEST(ControlSettings, ReadAndApplied)
{
    settings_t s;
    std::string error;
    // Fewer than four channel voltages may be given, and negative voltages are accepted.
    ASSERT_TRUE(settings_parse(R"({"i2c_backend":"sim","i2c_device":"/dev/i2c-5","i2c_sim_volts":[3, -1.5]})", &s,
                               &error))
        << error;
    EXPECT_EQ(s.i2c_device, "/dev/i2c-5");
    EXPECT_EQ(s.i2c_sim_volts, (std::vector<double>{3, -1.5}));
    // The simulator is reset first so that voltages from an earlier test do not linger on its
    // channels.
    i2c_sim::reset();
    settings_apply(s);
    EXPECT_EQ(i2c::backend(), i2c::Backend::Sim);
    // A count is volts × 32768 / 6.144. For example, 3 × 32768 = 98304, and 98304 / 6.144 = 16000.
    // In the same way, -1.5 V gives -8000 and 4.2 V gives 22400.
    EXPECT_EQ(sim_raw(0), 16000);   // 3 V of 6.144 V full scale
    EXPECT_EQ(sim_raw(1), -8000);
    EXPECT_EQ(sim_raw(2), 0);       // channels not given read 0
    // Re-applying the built-ins restores the default voltages for later tests.
    settings_apply(settings_builtin());
    EXPECT_EQ(sim_raw(0), 22400);   // 4.2 V
}

class ControlSettingsRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(ControlSettingsRefused, IsMalformed)
{
    settings_t s;
    std::string error;
    EXPECT_FALSE(settings_parse(GetParam(), &s, &error));
    EXPECT_FALSE(error.empty());
}

// The refused values are an unknown backend, a relative or empty device path, five voltages, a
// voltage written as a string and a bare number instead of a list.
INSTANTIATE_TEST_SUITE_P(Values, ControlSettingsRefused,
                         ::testing::Values(R"({"i2c_backend":"linux"})", R"({"i2c_device":"i2c-2"})",
                                           R"({"i2c_device":""})", R"({"i2c_sim_volts":[1,2,3,4,5]})",
                                           R"({"i2c_sim_volts":["4.2"]})", R"({"i2c_sim_volts":4.2})"));

}  // namespace
