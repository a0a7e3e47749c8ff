// The I2C bus, the converter, the boot-file step, turret angle, filter and
// temperature.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "control/sensors.h"
#include "core/device_state.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/i2c.h"
#include "platform/i2c_sim.h"
#include "support/support.h"

using namespace testsupport;

namespace {

class Sensors : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulated bus stands in for the device, and reset clears channel values, failure
        // flags and recorded writes left by the previous test.
        i2c::select_backend(i2c::Backend::Sim);
        i2c_sim::reset();
        // Redirects fixed paths under the temporary root, so the device opens as root.path() +
        // "/dev/i2c-2" and the boot file is looked up in root/boot.
        fileroot_set(root.path());
        settings_mutable().i2c_device = "/dev/i2c-2";
        // Scales start-up waits down so the tests do not sleep for real.
        settings_mutable().startup_wait_scale = 0.001;
        // With sudo stubbed, a reboot is only recorded as a call and can be checked by its
        // arguments.
        stubs.add("sudo");
        // Closing first means each test starts with the bus closed, whatever the previous test
        // left open.
        hardware_iic_close();
    }
    void TearDown() override
    {
        hardware_iic_close();
        fileroot_set("");
    }
    std::string boot() const { return root.path() + "/boot/orangepiEnv.txt"; }
    // Sorted names give a stable comparison, so a leftover temporary or backup file in boot shows
    // up as an extra entry.
    std::vector<std::string> boot_folder() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root.path() + "/boot"))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir root;
    StubCommands stubs;
    LogCapture log;
};

TEST_F(Sensors, ConversionWritesTheConfigurationOfItsChannel)
{
    ASSERT_EQ(hardware_iic_init(), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "I2C 设备 " + root.path() + "/dev/i2c-2 打开成功。"));
    // The first byte of the configuration value differs per channel, rising by 0x10 from channel 0
    // to channel 3; the second byte is 0x83 for all four.
    const uint8_t first[] = {0xC1, 0xD1, 0xE1, 0xF1};
    for (int ch = 0; ch < 4; ch++) {
        i2c_sim::set_channel_volts(ch, 1.5 + ch);
        const size_t before = i2c_sim::writes().size();
        EXPECT_NEAR(ads1115_read_channel(ch), 1.5 + ch, 1e-3) << ch;
        std::vector<i2c_sim::Transfer> w = i2c_sim::writes();
        // Only the writes made by this one reading are kept: a three-byte write of register 0x01
        // and its value, then a one-byte pointer write of 0x00 before the result is read.
        w.erase(w.begin(), w.begin() + static_cast<long>(before));
        ASSERT_EQ(w.size(), 2u) << ch;
        EXPECT_EQ(w[0].addr, 0x48);
        EXPECT_EQ(w[0].bytes, (std::vector<uint8_t>{0x01, first[ch], 0x83})) << ch;
        EXPECT_EQ(w[1].bytes, std::vector<uint8_t>{0x00}) << ch;
    }
    // Four readings but one log line: the address is set when the bus opens, not on each
    // conversion.
    EXPECT_EQ(log.count("I2C 地址设置为 0x48。"), 1);
}

TEST_F(Sensors, ConverterScaleAndChannelRange)
{
    ASSERT_EQ(hardware_iic_init(), 0);
    // Full scale is ±6.144 V over a signed 16-bit count, so 0x7FFF gives 32767 × 6.144 / 32768 ≈
    // 6.1438 V and -32768 gives exactly -6.144 V.
    i2c_sim::set_channel_raw(1, 0x7FFF);
    EXPECT_NEAR(ads1115_read_channel(1), 6.1438, 1e-4);
    i2c_sim::set_channel_raw(1, -32768);
    EXPECT_FLOAT_EQ(ads1115_read_channel(1), -6.144f);
    // Channels outside 0–3 return -1 with a warning rather than touching the bus.
    EXPECT_FLOAT_EQ(ads1115_read_channel(4), -1.0f);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "ADS1115: 无效的通道号 4 (应为 0-3)。\n"));
}

TEST_F(Sensors, ConcurrentReadersGetTheirOwnChannel)
{
    ASSERT_EQ(hardware_iic_init(), 0);
    i2c_sim::set_channel_volts(0, 1.0);
    i2c_sim::set_channel_volts(2, 3.0);
    // If one thread's configuration write could fall between the other's write and its result
    // read, a thread would get the other channel's voltage; all 25 values per thread must match
    // their own channel.
    std::vector<float> a, b;
    std::thread ta([&] {
        for (int i = 0; i < 25; i++)
            a.push_back(ads1115_read_channel(0));
    });
    std::thread tb([&] {
        for (int i = 0; i < 25; i++)
            b.push_back(ads1115_read_channel(2));
    });
    ta.join();
    tb.join();
    for (float v : a)
        EXPECT_NEAR(v, 1.0, 1e-3);
    for (float v : b)
        EXPECT_NEAR(v, 3.0, 1e-3);
}

TEST_F(Sensors, FailedConfigurationIsNotAReading)
{
    ASSERT_EQ(hardware_iic_init(), 0);
    i2c_sim::set_channel_volts(1, 3.0);
    i2c_sim::set_channel_volts(0, 2.0);
    EXPECT_NEAR(ads1115_read_channel(1), 3.0, 1e-3);
    // Once writes fail, the configuration write is attempted once and recorded, and the reading
    // stops there.
    i2c_sim::set_fail_writes(true);
    size_t before = i2c_sim::writes().size();
    // the result register still holds channel 1's conversion
    EXPECT_EQ(ads1115_read_channel(0), 0.0f);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "ADS1115: 写入寄存器 0x01 失败。"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "错误：向设备 0x48 寄存器 0x01 写入数据失败。"));
    EXPECT_EQ(i2c_sim::writes().size(), before + 1);  // no read of the result

    i2c_sim::set_fail_writes(false);
    // With writes working again but reads failing, the result is again 0 and not whatever the
    // register held.
    i2c_sim::set_fail_reads(true);
    EXPECT_EQ(ads1115_read_channel(0), 0.0f);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "ADS1115: 读取转换寄存器失败。\n"));
}

TEST_F(Sensors, ClosedOrMissingBus)
{
    // The test starts with no bus open, so this is the uninitialised case.
    EXPECT_EQ(ads1115_read_channel(0), 0.0f);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "I2C 设备未初始化或已关闭。"));
    // With the device absent, opening fails and init reports 1.
    i2c_sim::set_present(false);
    EXPECT_EQ(hardware_iic_init(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "错误：无法打开 I2C 设备 " + root.path() + "/dev/i2c-2\n"));
}

struct overlay_case_t {
    const char* name;
    const char* before;
    const char* after;  // null: unchanged, result 10
};

// Google Test prints the case by its name in failure output instead of dumping the raw pointers.
void PrintTo(const overlay_case_t& c, std::ostream* os) { *os << c.name; }

class Overlay : public Sensors, public ::testing::WithParamInterface<overlay_case_t> {};

TEST_P(Overlay, EditsTheBootFile)
{
    const overlay_case_t& c = GetParam();
    root.file("boot/orangepiEnv.txt", c.before);
    // The mode is fixed before the edit so the final check for 0644 tests that the edit preserves
    // the mode, not the umask.
    chmod(boot().c_str(), 0644);
    // A boot file already holding the token must be left untouched: no backup, no reboot, init
    // returns 0.
    if (!c.after) {
        EXPECT_EQ(hardware_iic_init(), 0);
        EXPECT_EQ(read_file(boot()), c.before);
        EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "目标overlay已存在，无需修改"));
        EXPECT_TRUE(stubs.calls("sudo").empty());
        EXPECT_EQ(boot_folder(), std::vector<std::string>{"orangepiEnv.txt"});
        return;
    }
    // the file changed: reboot into it, and start-up ends
    EXPECT_EQ(hardware_iic_init(), 1);
    EXPECT_EQ(read_file(boot()), c.after);
    EXPECT_EQ(read_file(boot() + ".bak"), c.before);
    EXPECT_EQ(stubs.calls("sudo"), std::vector<std::vector<std::string>>{{"reboot"}});
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "重启成功"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "文件更新完成！原文件已备份为" + boot() + ".bak"));
    // replaced in place: no temporary file left, the mode kept
    EXPECT_EQ(boot_folder(), (std::vector<std::string>{"orangepiEnv.txt", "orangepiEnv.txt.bak"}));
    struct stat st{};
    ASSERT_EQ(stat(boot().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Only the first overlays= line is edited, and the token counts only as a whole comma-separated
// item, so xi2c2-m1 does not match. A trailing comma is reused, and a missing line is appended
// with a newline added first if the file lacks one. On the edited line the carriage return is
// dropped; other lines keep theirs.
const overlay_case_t kOverlayCases[] = {
    {"EmptyValue", "verbosity=1\noverlays=\nrootdev=UUID=1\n", "verbosity=1\noverlays=i2c2-m1\nrootdev=UUID=1\n"},
    {"Appended", "overlays=uart3,pwm1\n", "overlays=uart3,pwm1,i2c2-m1\n"},
    {"EndsWithComma", "overlays=uart3,\n", "overlays=uart3,i2c2-m1\n"},
    {"LookalikeIsAbsent", "overlays=xi2c2-m1\n", "overlays=xi2c2-m1,i2c2-m1\n"},
    {"NoOverlayLine", "verbosity=1\nconsole=both\n", "verbosity=1\nconsole=both\noverlays=i2c2-m1\n"},
    {"NoOverlayLineNoFinalNewline", "verbosity=1", "verbosity=1\noverlays=i2c2-m1\n"},
    {"CarriageReturn", "overlays=uart3\r\nx=1\r\n", "overlays=uart3,i2c2-m1\nx=1\r\n"},
    {"OnlyTheFirstOverlayLine", "overlays=uart3\noverlays=pwm1\n", "overlays=uart3,i2c2-m1\noverlays=pwm1\n"},
    {"TokenAlone", "overlays=i2c2-m1\n", nullptr},
    {"TokenFirst", "a=1\noverlays=i2c2-m1,uart3\n", nullptr},
    {"TokenInside", "overlays=uart3,i2c2-m1,pwm1\n", nullptr},
    {"TokenLast", "overlays=uart3,i2c2-m1\n", nullptr},
};

// Each instantiated test is named after its case, such as Cases/Overlay.EditsTheBootFile/Appended.
INSTANTIATE_TEST_SUITE_P(Cases, Overlay, ::testing::ValuesIn(kOverlayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An overlay list longer than any line buffer: the token past the first 255
// characters is found (no edit, no reboot), and an edit keeps every name.
TEST_F(Sensors, LongOverlayLineIsReadWhole)
{
    std::string names;
    // The 80 names give 10 × 8 + 70 × 9 characters plus 79 commas, 789 in all, so the token sits
    // far past any 255-character buffer.
    for (int i = 0; i < 80; i++)
        names += (i ? ",overlay" : "overlay") + std::to_string(i);
    ASSERT_GT(names.size(), 600u);
    const std::string with = "verbosity=1\noverlays=" + names + ",i2c2-m1\nrootdev=UUID=1\n";
    root.file("boot/orangepiEnv.txt", with);
    EXPECT_EQ(hardware_iic_init(), 0);
    EXPECT_EQ(read_file(boot()), with);
    EXPECT_TRUE(stubs.calls("sudo").empty());

    const std::string without = "verbosity=1\noverlays=" + names + "\nrootdev=UUID=1\n";
    root.file("boot/orangepiEnv.txt", without);
    EXPECT_EQ(hardware_iic_init(), 1);
    EXPECT_EQ(read_file(boot()), with);
    EXPECT_EQ(stubs.calls("sudo").size(), 1u);
    // the next start finds it: no second edit, no reboot loop
    hardware_iic_close();
    EXPECT_EQ(hardware_iic_init(), 0);
    EXPECT_EQ(read_file(boot()), with);
    EXPECT_EQ(stubs.calls("sudo").size(), 1u);
}

TEST_F(Sensors, MissingBootFileStillOpensTheBus)
{
    // hardware_iic_config reports 1 when the boot file is missing, yet init still opens the bus
    // and does not reboot.
    EXPECT_EQ(hardware_iic_config(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "无法打开文件"));
    EXPECT_EQ(hardware_iic_init(), 0);
    EXPECT_TRUE(stubs.calls("sudo").empty());
}

// The edit never goes through /tmp: a link planted there changes nothing.
TEST_F(Sensors, PlantedLinkInTmpIsNotFollowed)
{
    std::string victim = root.file("victim.txt", "keep\n");
    root.sub("tmp");
    // The link sits where a temporary copy in /tmp would go under the redirected root; the victim
    // keeps its text while the boot file is still edited.
    ASSERT_EQ(symlink(victim.c_str(), (root.path() + "/tmp/orangepiEnv.tmp").c_str()), 0);
    root.file("boot/orangepiEnv.txt", "overlays=uart3\n");
    EXPECT_EQ(hardware_iic_config(), 0);
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(read_file(boot()), "overlays=uart3,i2c2-m1\n");
}

TEST_F(Sensors, FailedBackupLeavesTheFile)
{
    // With cp stubbed to exit 1, the backup fails and the boot file must stay as it was, with no
    // temporary file left.
    stubs.add("cp", 1);
    root.file("boot/orangepiEnv.txt", "overlays=uart3\n");
    EXPECT_EQ(hardware_iic_config(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "备份文件创建失败"));
    EXPECT_EQ(read_file(boot()), "overlays=uart3\n");
    EXPECT_EQ(boot_folder(), std::vector<std::string>{"orangepiEnv.txt"});
    // start-up goes on with the bus
    EXPECT_EQ(hardware_iic_init(), 0);
    EXPECT_TRUE(stubs.calls("sudo").empty());
}

TEST(TurretAngle, FromVolts)
{
    struct {
        float volts;
        double degrees;
    } cases[] = {{2.0f, 142.57}, {2.3f, 163.96}, {2.6f, 185.35}, {2.525f, 180.0},
                 {5.05f, 360.0}, {0.0f, 0.0},    {-1.0f, 0.0},   {NAN, 0.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(tank_angle_of_volts(c.volts), c.degrees) << c.volts;
}

TEST_F(Sensors, ZonesFromTheConverter)
{
    ASSERT_EQ(hardware_iic_init(), 0);
    struct {
        double volts;
        int zone;
    } cases[] = {{2.3, 1}, {2.6, 2}, {0.0, 0}, {2.0, 0}, {3.0, 0}};
    for (const auto& c : cases) {
        i2c_sim::set_channel_volts(2, c.volts);
        EXPECT_EQ(angle_limit(), c.zone) << c.volts;
    }
    i2c_sim::set_channel_volts(2, 2.525);
    EXPECT_NEAR(tank_angle(), 180.0, 0.01);
}

TEST(TurretAngle, FilterTakesTheShortWay)
{
    struct {
        float previous, current, alpha, expected;
    } cases[] = {{350, 10, 0.7f, 4},   {10, 350, 0.7f, 356}, {0, 180, 0.7f, 126},
                 {-10, 20, 1.0f, 20},  {720, 90, 0.5f, 45},  {170, 190, 0.7f, 184}};
    for (const auto& c : cases)
        EXPECT_NEAR(low_pass_filter_360(c.previous, c.current, c.alpha), c.expected, 1e-3)
            << c.previous << " " << c.current;
}

TEST_F(Sensors, TemperatureText)
{
    snprintf(g_temperature, sizeof g_temperature, "old");
    // With no thermal file, heat_tem returns 1 and leaves the old text in place.
    EXPECT_EQ(heat_tem(), 1);
    EXPECT_STREQ(g_temperature, "old");
    root.file("sys/class/thermal/thermal_zone0/temp", "48500\n");
    // The file holds millidegrees: 48500 is formatted as 48.50°C. An empty file reads as 0 and
    // still returns 0.
    EXPECT_EQ(heat_tem(), 0);
    EXPECT_STREQ(g_temperature, "48.50°C");
    root.file("sys/class/thermal/thermal_zone0/temp", "");
    EXPECT_EQ(heat_tem(), 0);
    EXPECT_STREQ(g_temperature, "0.00°C");
}

TEST(TurretAngle, TickCounter)
{
    // The counter is cleared first so the count of 2 does not depend on earlier calls.
    set_tank_angle_count_clear();
    set_tank_angle_count();
    set_tank_angle_count();
    EXPECT_EQ(get_tank_angle_count(), 2);
    set_tank_angle_count_clear();
    EXPECT_EQ(get_tank_angle_count(), 0);
}

}  // namespace
