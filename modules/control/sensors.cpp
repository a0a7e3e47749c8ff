/*
 * Makes sure the boot environment file enables the i2c2-m1 overlay, then opens the I2C bus and
 * offers locked register reads and writes on it. The ADS1115 conversions, the turret angle and its
 * zones, the circular angle filter, the angle-report counter and the board temperature are built
 * on these. hardware_iic_init runs the boot-file check first: an edited file leads to a reboot
 * request, not to an open bus. Register access works only while s_fd holds an open bus, and the
 * selected address is cached so repeated accesses to one device skip the address call.
 */
#include "control/sensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/device_state.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/dirs.h"
#include "platform/fileroot.h"
#include "platform/i2c.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"

namespace {

constexpr const char* kBootFile = "/boot/orangepiEnv.txt";
constexpr const char* kOverlay = "i2c2-m1";
constexpr const char* kThermalZone = "/sys/class/thermal/thermal_zone0/temp";
constexpr unsigned char kAds1115 = 0x48;

// Zero or below means no bus is open; every register access checks this under s_i2c_mutex.
int s_fd = 0;
// The address last selected on the open bus; open and close reset it to 0 so the next access
// selects again.
unsigned char s_current_iic_addr = 0;
std::mutex s_i2c_mutex;
// One conversion (configure, wait, read) at a time, so no reader gets
// another channel's result.
std::mutex s_ads1115_mutex;

std::mutex s_tank_angle_mutex;
std::atomic<int> s_tank_angle_count{0};

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Matches the overlay only as a whole comma-separated item: "i2c2-m1", "uart1,i2c2-m1" and
// "i2c2-m1,spi" match, but "xi2c2-m1" does not, because the character before the ending must be a
// comma.
bool overlay_present(const std::string& value)
{
    const std::string t = kOverlay;
    if (ends_with(value, t))
        return value == t || value[value.size() - t.size() - 1] == ',';
    return starts_with(value, t + ",") || value.find("," + t + ",") != std::string::npos;
}

// Calls f(line) for each whole line, its line end kept (the last one may
// have none). A long overlay list must never be cut: the edit would split
// it and every later start would find the token missing again. False on a
// read error, so a half-read file is never written back.
template <typename F>
bool for_each_line(FILE* in, F f)
{
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) >= 0)
        f(std::string_view(line, static_cast<size_t>(n)));
    std::free(line);
    return !std::ferror(in);
}

// Precondition: the line starts with "overlays=", since the nine-character cut assumes it. The
// value stops at the first CR or LF.
std::string overlay_value(std::string_view line)
{
    std::string v(line.substr(9));
    size_t cut = v.find_first_of("\r\n");
    if (cut != std::string::npos)
        v.resize(cut);
    return v;
}

bool is_overlay_line(std::string_view line) { return line.substr(0, 9) == "overlays="; }

// Writes the edited copy into a new file beside the boot file, flushed to
// disk. The temporary name, or "" on failure.
std::string write_edited_copy(const std::string& boot, FILE* in)
{
    std::string tmp = boot + ".XXXXXX";
    // mkostemp fills in the six X characters and creates the file exclusively, so an existing name
    // is never overwritten.
    unique_fd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd)
        return "";
    struct stat st{};
    // The copy takes the original's permission bits, so the renamed file keeps the boot file's
    // mode.
    if (fstat(fileno(in), &st) == 0)
        fchmod(fd.get(), st.st_mode & 07777);
    FILE* out = fdopen(fd.get(), "w");
    if (!out) {
        fd.reset();
        unlink(tmp.c_str());
        return "";
    }
    fd.release();  // the stream owns it now
    bool replaced = false;
    bool ends_in_newline = true;
    bool ok = true;
    ok &= for_each_line(in, [&](std::string_view line) {
        ends_in_newline = !line.empty() && line.back() == '\n';
        // Only the first overlays line is rewritten; any later one is copied unchanged.
        if (!replaced && is_overlay_line(line)) {
            replaced = true;
            std::string v = overlay_value(line);
            // Examples: an empty value gives "overlays=i2c2-m1", "uart1," gives
            // "overlays=uart1,i2c2-m1" and "uart1" gives the same through the added comma. The old
            // line end, CR included, is replaced by a single LF.
            if (v.empty())
                ok &= std::fprintf(out, "overlays=%s\n", kOverlay) > 0;
            else if (v.back() == ',')
                ok &= std::fprintf(out, "overlays=%s%s\n", v.c_str(), kOverlay) > 0;
            else
                ok &= std::fprintf(out, "overlays=%s,%s\n", v.c_str(), kOverlay) > 0;
            ends_in_newline = true;
            return;
        }
        ok &= std::fwrite(line.data(), 1, line.size(), out) == line.size();
    });
    if (!replaced) {
        // a last line without its newline must not swallow the new line
        if (!ends_in_newline)
            ok &= std::fputc('\n', out) != EOF;
        ok &= std::fprintf(out, "overlays=%s\n", kOverlay) > 0;
    }
    // Flush, fsync and close are all checked, so a name is returned only for a copy that is fully
    // on disk; on any failure the copy is removed.
    ok &= std::fflush(out) == 0;
    ok &= fsync(fileno(out)) == 0;
    ok &= std::fclose(out) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return "";
    }
    return tmp;
}

void sync_folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "/boot/orangepiEnv.txt" gives "/boot", "/x" gives "/" and a bare name gives ".". Syncing the
    // folder makes the rename itself durable.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    sync_directory(dir);
}

// Bus lock held.
int select_locked(unsigned char addr)
{
    if (addr == s_current_iic_addr)
        return 0;
    if (i2c::select_address(s_fd, addr) != 0) {
        my_zlog_warn("错误：无法设置 I2C 地址 0x%02X", addr);
        return 1;
    }
    s_current_iic_addr = addr;
    my_zlog_info("I2C 地址设置为 0x%02X。", addr);
    return 0;
}

}  // namespace

int hardware_iic_config(void)
{
    const std::string boot = root_path(kBootFile);
    my_zlog_info("正在检查文件 %s...", boot.c_str());
    {
        unique_file in(std::fopen(boot.c_str(), "re"));
        if (!in) {
            my_zlog_warn("无法打开文件");
            return 1;
        }
        bool found = false;
        std::string value;
        // The first pass only reads, so a file that already holds the overlay is never rewritten.
        // A found but empty value falls through to the edit.
        bool read = for_each_line(in.get(), [&](std::string_view line) {
            if (!found && is_overlay_line(line)) {
                found = true;
                value = overlay_value(line);
            }
        });
        if (!read) {
            my_zlog_warn("无法打开文件");
            return 1;
        }
        if (!found) {
            my_zlog_info("未找到overlays行，需要添加");
        } else if (!value.empty() && overlay_present(value)) {
            my_zlog_info("目标overlay已存在，无需修改");
            my_zlog_info("文件无需修改，返回。");
            return 10;
        } else {
            my_zlog_info("当前overlays值: %s", value.c_str());
            my_zlog_info("需要添加: %s", kOverlay);
        }
    }

    my_zlog_info("开始修改文件...");
    // The file is opened again for the edit, so the copy starts from its first line.
    unique_file in(std::fopen(boot.c_str(), "re"));
    if (!in) {
        my_zlog_error("无法打开文件");
        return 1;
    }
    // Beside the target, not in /tmp: the rename below stays on one file
    // system, so a power cut leaves the old file or the new one, whole.
    const std::string tmp = write_edited_copy(boot, in.get());
    // The input is closed before the backup and the rename.
    in.reset();
    if (tmp.empty()) {
        my_zlog_error("无法创建临时文件");
        return 1;
    }
    my_zlog_info("创建备份文件...");
    // The backup is taken from the unchanged file before the rename. If it fails, the temporary
    // copy is removed and the boot file stays as it was.
    if (run_status({"cp", boot, boot + ".bak"}, 30000) != 0) {
        my_zlog_info("备份文件创建失败");
        unlink(tmp.c_str());
        return 1;
    }
    my_zlog_info("更新文件...");
    if (std::rename(tmp.c_str(), boot.c_str()) != 0) {
        my_zlog_info("文件更新失败");
        unlink(tmp.c_str());
        return 1;
    }
    sync_folder_of(boot);
    my_zlog_info("文件更新完成！原文件已备份为%s.bak", boot.c_str());
    return 0;
}

int hardware_iic_init(void)
{
    // A result of 0 means the file changed, so a reboot is requested and 1 is returned either way.
    // Both 10 and 1 go on to open the bus.
    int r = hardware_iic_config();
    if (r == 0) {
        delay_startup_ms(200);
        if (run_status({"sudo", "reboot"}, 60000) == 0)
            my_zlog_info("重启成功");
        return 1;
    }
    const std::string dev = root_path(settings().i2c_device);
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    // Opening again closes the previous descriptor first, so only one bus stays open.
    if (s_fd > 0)
        i2c::close_bus(s_fd);
    s_current_iic_addr = 0;
    s_fd = i2c::open_bus(dev);
    if (s_fd <= 0) {
        s_fd = 0;
        my_zlog_error("错误：无法打开 I2C 设备 %s\n", dev.c_str());
        return 1;
    }
    my_zlog_info("I2C 设备 %s 打开成功。", dev.c_str());
    return 0;
}

void hardware_iic_close(void)
{
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    if (s_fd > 0)
        i2c::close_bus(s_fd);
    s_fd = 0;
    s_current_iic_addr = 0;
    my_zlog_info("关闭 I2C 设备。");
}

int hardware_iic_write(unsigned char addr, unsigned char reg, const void* data, int len)
{
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    if (s_fd <= 0) {
        my_zlog_error("I2C 设备未初始化或已关闭。");
        return 1;
    }
    if (select_locked(addr) != 0)
        return 1;
    // The frame is the register byte followed by at most 32 data bytes. With len 0, only the
    // register byte is written.
    uint8_t frame[33];
    if (len < 0 || len > 32 || (len > 0 && !data)) {
        my_zlog_warn("错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", addr, reg);
        return 1;
    }
    frame[0] = reg;
    if (len > 0)
        std::memcpy(frame + 1, data, static_cast<size_t>(len));
    if (i2c::write(s_fd, frame, static_cast<size_t>(len) + 1) != len + 1) {
        my_zlog_warn("错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", addr, reg);
        return 1;
    }
    return 0;
}

int hardware_iic_read(unsigned char addr, unsigned char reg, void* buf, int len)
{
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    if (s_fd <= 0) {
        my_zlog_error("I2C 设备未初始化或已关闭。");
        return 1;
    }
    if (select_locked(addr) != 0)
        return 1;
    // The register pointer is written first, then the data is read in a separate transfer under
    // the same lock, so no other access can come between them.
    if (i2c::write(s_fd, &reg, 1) != 1) {
        my_zlog_warn("错误：向设备 0x%02X 设置读取寄存器 0x%02X 失败。", addr, reg);
        return 1;
    }
    if (len < 0 || !buf || i2c::read(s_fd, static_cast<uint8_t*>(buf), static_cast<size_t>(len)) != len) {
        my_zlog_warn("错误：从设备 0x%02X 寄存器 0x%02X 读取 %d 字节数据失败。", addr, reg, len);
        return 1;
    }
    return 0;
}

float ads1115_read_channel(int ch)
{
    if (ch < 0 || ch > 3) {
        my_zlog_warn("ADS1115: 无效的通道号 %d (应为 0-3)。\n", ch);
        return -1.0f;
    }
    // start one conversion of AINch against ground, +-6.144 V, single shot;
    // 128 samples per second, comparator off
    const uint8_t config[2] = {static_cast<uint8_t>(0xC1 | (ch << 4)), 0x83};
    uint8_t raw[2] = {0, 0};
    // This lock spans the configure, wait and read, while the bus lock is taken and released
    // inside each of the two calls.
    std::lock_guard<std::mutex> conversion(s_ads1115_mutex);
    if (hardware_iic_write(kAds1115, 0x01, config, 2) != 0) {
        // no conversion was started: the result register still holds the
        // previous one, possibly of another channel
        my_zlog_error("ADS1115: 写入寄存器 0x%02X 失败。", 1);
        return 0.0f;
    }
    // At 128 samples per second one conversion takes about 7.8 ms, so a 10 ms wait covers it.
    delay_ms(10);
    if (hardware_iic_read(kAds1115, 0x00, raw, 2) != 0) {
        my_zlog_error("ADS1115: 读取转换寄存器失败。\n");
        return 0.0f;
    }
    // The result is big-endian and signed, and 32768 counts is 6.144 V: 0x4000, which is 16384,
    // gives 3.072 V.
    const int16_t value = static_cast<int16_t>(raw[0] << 8 | raw[1]);
    return static_cast<float>(value) * 6.144f / 32768.0f;
}

double tank_angle_of_volts(float v)
{
    // Zero, negative and NaN readings, including the -1 of a bad channel, all give angle 0.
    if (!(v > 0.0f))
        return 0.0;
    // Example: 2.525 V times 360 is 909, divided by 5.05 is 180, times 100 is 18000, and rounding
    // gives 180.00.
    float a = v * 360.0f;
    a = static_cast<float>(static_cast<double>(a) / 5.05);
    a = a * 100.0f;
    return static_cast<double>(std::round(a)) / 100.0;
}

double tank_angle(void) { return tank_angle_of_volts(ads1115_read_channel(2)); }

int angle_limit(void)
{
    // The cast truncates, so 180.9 degrees counts as 180 in zone 1 and 200.5 as 200 in zone 2. A
    // failed read gives angle 0 and zone 0.
    const int a = static_cast<int>(tank_angle());
    if (a >= 160 && a <= 180)
        return 1;
    if (a >= 181 && a <= 200)
        return 2;
    return 0;
}

float low_pass_filter_360(float previous, float current, float alpha)
{
    float p = std::fmod(previous, 360.0f);
    if (p < 0)
        p += 360.0f;
    float c = std::fmod(current, 360.0f);
    if (c < 0)
        c += 360.0f;
    // The difference is wrapped to -180..180 so the filter moves the short way round: previous 350
    // and current 10 give d = 20, not -340.
    float d = c - p;
    if (d > 180.0f)
        d -= 360.0f;
    else if (d < -180.0f)
        d += 360.0f;
    // Adding 360 keeps the sum positive before fmod. For example, 350 + 0.5 × 20 = 360 gives 0,
    // and 5 + 1 × (-20) gives 345.
    return std::fmod(p + alpha * d + 360.0f, 360.0f);
}

void set_tank_angle_count(void)
{
    std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
    s_tank_angle_count.fetch_add(1);
}

void set_tank_angle_count_clear(void)
{
    std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
    s_tank_angle_count.store(0);
}

int get_tank_angle_count(void) { return s_tank_angle_count.load(); }

int heat_tem(void)
{
    const std::string path = root_path(kThermalZone);
    unique_file f(std::fopen(path.c_str(), "re"));
    if (!f) {
        std::perror("无法打开温度文件");
        return 1;
    }
    char line[20];
    float celsius = 0.0f;
    // The zone file gives thousandths of a degree, so "45123" becomes 45.12°C. If the read fails,
    // g_temperature is set to 0.00°C.
    if (std::fgets(line, sizeof line, f.get()))
        celsius = static_cast<float>(std::strtol(line, nullptr, 10)) / 1000.0f;
    std::snprintf(g_temperature, sizeof g_temperature, "%.2f°C", celsius);
    return 0;
}

int alarm_control(void) { return 0; }
