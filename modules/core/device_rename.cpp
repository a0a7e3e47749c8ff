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

#include "core/device_id.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/dirs.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"
#include "platform/write_all.h"

namespace {

constexpr const char* kInstallDir = "/home/orangepi/car/master";
constexpr const char* kDeviceIdName = "Deviceld.txt";
constexpr const char* kNewName = "Deviceld.txt.new";
constexpr const char* kBackupName = "deviceback";

std::mutex s_rename_mutex;
// Set once the new number is on disk: a repeat (the same 2002 through
// another broker) must not back the new file up over the old number.
bool s_reboot_pending = false;

bool date_acceptable(const char* date)
{
    return date && date[0] && !strchr(date, '/') && strcmp(date, ".") != 0 && strcmp(date, "..") != 0;
}

// What stands at `name` when it is not a regular file (a link or a FIFO
// planted in the folder): warned about and removed, the entry only, never
// what a link points to. False when something still stands there.
bool clear_foreign(int dir, const char* name, const std::string& shown)
{
    refusal_t kind = entry_kind(dir, name);
    if (kind != refusal_t::link && kind != refusal_t::not_regular)
        return true;
    my_zlog_warn("%s is %s, not used: removed", log_text(shown).c_str(), refusal_text(kind));
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT;
}

// Writes the number beside the target under a name made anew (O_EXCL, so
// nothing that stood there is opened), flushes it and renames it into
// place, so the number file is either complete or absent (then the
// backup just made is the fallback).
bool write_number_file(int dir, const std::string& shown, const char* number)
{
    if (!clear_foreign(dir, kNewName, shown + ".new"))
        return false;
    unlinkat(dir, kNewName, 0);  // a file left by an interrupted rename
    folder_open_t f = open_in_folder(dir, kNewName, O_WRONLY | O_CREAT | O_EXCL, 0644, true);
    if (!f)
        return false;
    fchmod(f.fd.get(), 0644);
    bool ok = write_all(f.fd.get(), number, strlen(number)) == strlen(number);
    ok = fsync(f.fd.get()) == 0 && ok;
    ok = close(f.fd.release()) == 0 && ok;  // a late write error shows here
    if (ok)
        ok = rename_in_folder(dir, kNewName, dir, kDeviceIdName) == 0;
    if (!ok) {
        unlinkat(dir, kNewName, 0);
        return false;
    }
    fsync(dir);
    return true;
}

// Copies `from` in `from_dir` to `to` in `to_dir` (replaced), both regular
// files opened without following a link.
int copy_in_folders(int from_dir, const char* from, int to_dir, const char* to, const std::string& shown_from,
                    const std::string& shown_to)
{
    folder_open_t in = open_in_folder(from_dir, from, O_RDONLY);
    if (!in) {
        my_zlog_warn("无法打开源文件: %s", log_text(shown_from).c_str());
        return -1;
    }
    clear_foreign(to_dir, to, shown_to);
    folder_open_t out = open_in_folder(to_dir, to, O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
    if (!out) {
        my_zlog_warn("无法打开目标文件: %s", log_text(shown_to).c_str());
        return -1;
    }
    char buf[1024];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (write_all(out.fd.get(), buf, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            ok = false;
            break;
        }
    }
    ok = fsync(out.fd.get()) == 0 && ok;
    ok = close(out.fd.release()) == 0 && ok;  // a late write error shows here
    if (!ok) {
        my_zlog_warn("写入文件出错: %s", log_text(shown_to).c_str());
        unlinkat(to_dir, to, 0);
        return -1;
    }
    return 0;
}

int move_in_folders(int from_dir, const char* from, int to_dir, const char* to, const std::string& shown_from,
                    const std::string& shown_to)
{
    if (rename_in_folder(from_dir, from, to_dir, to) == 0) {
        fsync(to_dir);
        return 0;
    }
    int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", log_text(shown_from).c_str(), log_text(shown_to).c_str(),
                 strerror(err));
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", strerror(err));
        return -1;
    }
    if (copy_in_folders(from_dir, from, to_dir, to, shown_from, shown_to) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", log_text(shown_from).c_str(), log_text(shown_to).c_str());
        return -1;
    }
    fsync(to_dir);
    if (unlinkat(from_dir, from, 0) != 0) {
        my_zlog_warn("删除源文件失败: %s", log_text(shown_from).c_str());
        return -1;
    }
    return 0;
}

// True when the number file's first line is a device number, so that it is
// worth a backup: an empty or broken one kept as the newest backup would
// hide the older good one, the fallback of a start without number file.
bool number_file_holds_a_number(int dir)
{
    folder_open_t f = open_in_folder(dir, kDeviceIdName, O_RDONLY);
    if (!f)
        return false;
    char buf[64];
    ssize_t n;
    do
        n = read(f.fd.get(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    buf[n] = '\0';
    buf[strcspn(buf, "\r\n")] = '\0';
    return device_number_valid(buf);
}

// The folder of a path and the name in it, the folder opened as above.
bool open_parent(const char* path, folder_open_t* folder, std::string* name)
{
    std::string dir;
    split_path(path, &dir, name);
    *folder = open_folder(dir);
    return static_cast<bool>(*folder) && !name->empty();
}

}  // namespace

bool device_number_acceptable(const char* number)
{
    if (!device_number_valid(number))
        return false;
    for (size_t i = 0; number[i]; i++) {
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
    folder_open_t from, to;
    std::string from_name, to_name;
    if (!open_parent(source, &from, &from_name)) {
        my_zlog_warn("无法打开源文件: %s", log_text(source).c_str());
        return -1;
    }
    if (!open_parent(target, &to, &to_name)) {
        my_zlog_warn("无法打开目标文件: %s", log_text(target).c_str());
        return -1;
    }
    return copy_in_folders(from.fd.get(), from_name.c_str(), to.fd.get(), to_name.c_str(), source, target);
}

int rename_and_move_file(const char* source, const char* new_name, const char* directory)
{
    char target[1024];
    int n = snprintf(target, sizeof target, "%s/%s", directory, new_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        my_zlog_warn("移动文件失败: %s", strerror(ENAMETOOLONG));
        return -1;
    }
    folder_open_t from;
    std::string from_name;
    folder_open_t to = open_folder(directory);
    if (!open_parent(source, &from, &from_name) || !to) {
        my_zlog_warn("移动文件失败: %s", strerror(ENOENT));
        return -1;
    }
    return move_in_folders(from.fd.get(), from_name.c_str(), to.fd.get(), new_name, source, target);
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

    const std::string install = root_path(kInstallDir);
    const std::string number_file = install + "/" + kDeviceIdName;
    const std::string backup_dir = install + "/" + kBackupName;
    folder_open_t dir = open_folder(install);
    refusal_t kind = dir ? entry_kind(dir.fd.get(), kDeviceIdName) : dir.refusal;
    if (kind == refusal_t::missing) {
        my_zlog_warn("设备文件不存在: %s", number_file.c_str());
        return 0;
    }
    if (kind != refusal_t::none) {
        my_zlog_warn("%s is %s, not renamed", number_file.c_str(), refusal_text(kind));
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    if (!number_file_holds_a_number(dir.fd.get())) {
        // replaced below without a backup: the newest backup stays the
        // last good number
        my_zlog_warn("设备文件不含有效设备号，不作备份: %s", number_file.c_str());
    } else {
        folder_open_t backup = open_subfolder(dir.fd.get(), kBackupName, true, 0755);
        if (!backup) {
            if (backup.refusal == refusal_t::link || backup.refusal == refusal_t::not_regular)
                my_zlog_warn("%s is %s, not used", backup_dir.c_str(), refusal_text(backup.refusal));
            my_zlog_error("创建备份目录失败");
            return -1;
        }
        std::string backup_name = std::string("Deviceld.txt.") + date;
        if (move_in_folders(dir.fd.get(), kDeviceIdName, backup.fd.get(), backup_name.c_str(), number_file,
                            backup_dir + "/" + backup_name) != 0) {
            my_zlog_warn("设备文件备份失败");
            return -1;
        }
    }
    if (!write_number_file(dir.fd.get(), number_file, new_number)) {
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
