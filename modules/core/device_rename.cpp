#include "core/device_rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "logger/logger.h"
#include "platform/command.h"
#include "platform/dirs.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"
#include "platform/write_all.h"

namespace {

constexpr const char* kInstallDir = "/home/orangepi/car/master";
constexpr const char* kDeviceIdFile = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char* kBackupDir = "/home/orangepi/car/master/deviceback";

std::mutex s_rename_mutex;
// Set once the new number is on disk: a repeat (the same 2002 through
// another broker) must not back the new file up over the old number.
bool s_reboot_pending = false;

bool date_acceptable(const char* date)
{
    return date && date[0] && !strchr(date, '/') && strcmp(date, ".") != 0 && strcmp(date, "..") != 0;
}

// Writes the number beside the target, flushes it and renames it into
// place, so the number file is either complete or absent (then the
// backup just made is the fallback).
bool write_number_file(const std::string& path, const char* number)
{
    std::string tmp = path + ".new";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    bool ok = write_all(fd.get(), number, strlen(number)) == strlen(number);
    ok = fsync(fd.get()) == 0 && ok;
    ok = close(fd.release()) == 0 && ok;  // a late write error shows here
    if (ok)
        ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    sync_directory(root_path(kInstallDir));
    return true;
}

}  // namespace

bool device_number_acceptable(const char* number)
{
    if (!number)
        return false;
    size_t n = strlen(number);
    if (n < 1 || n > 14)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(number[i]);
        if (!isgraph(c) || c == '/' || c == '+' || c == '#')
            return false;
    }
    return true;
}

int create_directory_if_not_exists(const char* path)
{
    if (strlen(path) >= 1024) {
        my_zlog_error("路径过长: %s", path);
        return -1;
    }
    std::string failed;
    if (make_directories(path, 0755, &failed) != 0) {
        my_zlog_error("创建目录失败: %s (%s)", failed.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int copy_file(const char* source, const char* target)
{
    unique_file in(fopen(source, "rbe"));
    if (!in) {
        my_zlog_warn("无法打开源文件: %s", source);
        return -1;
    }
    unique_file out(fopen(target, "wbe"));
    if (!out) {
        my_zlog_warn("无法打开目标文件: %s", target);
        return -1;
    }
    char buf[1024];
    bool ok = true;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
        if (fwrite(buf, 1, n, out.get()) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && !ferror(in.get());
    ok = fflush(out.get()) == 0 && ok;
    ok = fsync(fileno(out.get())) == 0 && ok;
    ok = fclose(out.release()) == 0 && ok;  // a late write error shows here
    if (!ok) {
        my_zlog_warn("写入文件出错: %s", target);
        unlink(target);
        return -1;
    }
    return 0;
}

int rename_and_move_file(const char* source, const char* new_name, const char* directory)
{
    char target[1024];
    int n = snprintf(target, sizeof target, "%s/%s", directory, new_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        my_zlog_warn("移动文件失败: %s", strerror(ENAMETOOLONG));
        return -1;
    }
    if (rename(source, target) == 0) {
        sync_directory(directory);
        return 0;
    }
    int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, target, strerror(err));
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", strerror(err));
        return -1;
    }
    if (copy_file(source, target) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", source, target);
        return -1;
    }
    sync_directory(directory);
    if (unlink(source) != 0) {
        my_zlog_warn("删除源文件失败: %s", source);
        return -1;
    }
    return 0;
}

int device_changename_back(const char* date, const char* new_number)
{
    if (!date_acceptable(date)) {
        my_zlog_warn("设备改名被拒绝: 日期无效");
        return -1;
    }
    if (!device_number_acceptable(new_number)) {
        my_zlog_warn("设备改名被拒绝: 新设备号无效");
        return -1;
    }

    std::lock_guard<std::mutex> lock(s_rename_mutex);
    if (s_reboot_pending) {
        my_zlog_notice("设备改名已完成，等待重启，忽略: %s", new_number);
        return 0;
    }

    const std::string number_file = root_path(kDeviceIdFile);
    const std::string backup_dir = root_path(kBackupDir);
    struct stat st;
    if (stat(number_file.c_str(), &st) != 0) {
        my_zlog_warn("设备文件不存在: %s", number_file.c_str());
        return 0;
    }
    if (create_directory_if_not_exists(backup_dir.c_str()) != 0) {
        my_zlog_error("创建备份目录失败");
        return -1;
    }
    std::string backup_name = std::string("Deviceld.txt.") + date;
    if (rename_and_move_file(number_file.c_str(), backup_name.c_str(), backup_dir.c_str()) != 0) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    if (!write_number_file(number_file, new_number)) {
        my_zlog_error("无法写入文件: %s", number_file.c_str());
        return -1;
    }
    s_reboot_pending = true;

    command_options_t o;
    o.timeout_ms = 60000;
    if (run_command({"sudo", "reboot"}, o).status != 0)
        my_zlog_error("reboot fail");
    return 0;
}

void device_rename_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_rename_mutex);
    s_reboot_pending = false;
}
