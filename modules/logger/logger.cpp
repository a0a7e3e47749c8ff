#include "logger/logger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlog.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/dirs.h"
#include "platform/fileroot.h"
#include "platform/unique_file.h"

namespace {

constexpr const char* kLogDir = "/home/orangepi/car/master/log";
constexpr const char* kConfigFile = "/home/orangepi/car/master/zlog.conf";

char s_log_file[256];
char s_config_file[256];
char s_config_content[1024];
std::atomic<zlog_category_t*> s_zlog_c{nullptr};

std::mutex s_deferred_mu;
std::vector<std::string> s_deferred;

std::atomic<bool> s_sink_set{false};
std::mutex s_sink_mu;
log_sink_t s_sink;

void log_early(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log_early(const char* level, const char* format, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);

    char when[64];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    int n = snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm_now.tm_year + 1900, tm_now.tm_mon + 1,
                     tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof when)
        snprintf(when, sizeof when, "0000-00-00 00:00:00");

    fprintf(stderr, "%s [%s] %s\n", when, level, msg);
    if (s_log_file[0]) {
        FILE* f = fopen(s_log_file, "ae");
        if (f) {
            fprintf(f, "%s [%s] %s\n", when, level, msg);
            fclose(f);
        }
    }
}

void make_log_dir(const std::string& dir)
{
    std::string failed;
    if (make_directories(dir, 0755, &failed) != 0)
        fprintf(stderr, "Failed to create directory: %s\n", failed.c_str());
}

void chmod_readable(const char* path, const char* what)
{
    // The board's tools read the log as another user; nobody else writes it.
    if (chmod(path, 0644) != 0)
        log_early("WARN", "chmod %s failed rc=%d cmd=chmod 0644 %s", what, errno, path);
}

int logconf_create()
{
    std::string text = logger_detail::config_text(s_log_file);
    snprintf(s_config_content, sizeof s_config_content, "%s", text.c_str());
    FILE* f = fopen(s_config_file, "we");
    if (!f) {
        log_early("ERROR", "Failed to create zlog.conf");
        return 1;
    }
    size_t len = strlen(s_config_content);
    bool ok = fwrite(s_config_content, 1, len, f) == len;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        log_early("ERROR", "Failed to create zlog.conf");
        return 1;
    }
    chmod_readable(s_config_file, "zlog.conf");
    log_early("INFO", "zlog.conf created");
    return 0;
}

int logprject_Init()
{
    if (zlog_init(s_config_file) != 0) {
        log_early("ERROR", "zlog_init failed");
        return -2;
    }
    zlog_category_t* c = zlog_get_category("my_log");
    if (!c) {
        log_early("ERROR", "zlog_get_category failed");
        zlog_fini();
        return -3;
    }
    s_zlog_c.store(c);
    // zlog creates the file on first write; make sure it exists to set its mode
    FILE* f = fopen(s_log_file, "ae");
    if (f)
        fclose(f);
    chmod_readable(s_log_file, "log");
    return 0;
}

void emit(int level, const char* file, const char* func, long line, const char* format, va_list ap)
{
    if (s_sink_set.load(std::memory_order_acquire)) {
        va_list copy;
        va_copy(copy, ap);
        char buf[2048];
        vsnprintf(buf, sizeof buf, format, copy);
        va_end(copy);
        std::lock_guard<std::mutex> lock(s_sink_mu);
        if (s_sink)
            s_sink(level, buf);
    }
    zlog_category_t* c = s_zlog_c.load(std::memory_order_acquire);
    if (!c)
        return;
    vzlog(c, file, strlen(file), func, strlen(func), line, level, format, ap);
}

}  // namespace

#define VC_LOG_BODY(level)                                   \
    va_list ap;                                              \
    va_start(ap, format);                                    \
    emit(level, __FILE__, __func__, __LINE__, format, ap);   \
    va_end(ap)

void my_zlog_info(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_INFO); }
void my_zlog_notice(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_NOTICE); }
void my_zlog_warn(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_WARN); }
void my_zlog_error(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_ERROR); }
void my_zlog_fatal(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_FATAL); }

int mylog_init(void)
{
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    std::string dir = root_path(kLogDir);
    snprintf(s_log_file, sizeof s_log_file, "%s/log_%04d-%02d-%02d.log", dir.c_str(), tm_now.tm_year + 1900,
             tm_now.tm_mon + 1, tm_now.tm_mday);
    snprintf(s_config_file, sizeof s_config_file, "%s", root_path(kConfigFile).c_str());

    make_log_dir(dir);
    log_early("INFO", "===== 系统启动 =====");
    log_early("INFO", "日志文件: %s", s_log_file);

    if (logconf_create() != 0) {
        log_early("FATAL", "日志配置创建失败");
        return 1;
    }
    logger_detail::check_and_delete_log(dir, static_cast<long>(now));
    if (logprject_Init() != 0) {
        log_early("FATAL", "zlog初始化失败");
        return 2;
    }
    my_zlog_info("日志初始化成功: %s", s_log_file);

    std::lock_guard<std::mutex> lock(s_deferred_mu);
    for (const std::string& w : s_deferred)
        my_zlog_warn("%s", w.c_str());
    s_deferred.clear();
    return 0;
}

void my_log_close(void)
{
    if (s_zlog_c.exchange(nullptr))
        zlog_fini();
}

void mylog_defer_warn(const std::string& message)
{
    fprintf(stderr, "%s\n", message.c_str());
    std::lock_guard<std::mutex> lock(s_deferred_mu);
    s_deferred.push_back(message);
}

void logger_set_test_sink(log_sink_t sink)
{
    std::lock_guard<std::mutex> lock(s_sink_mu);
    s_sink = std::move(sink);
    s_sink_set.store(static_cast<bool>(s_sink), std::memory_order_release);
}

namespace logger_detail {

const char* log_file_path() { return s_log_file; }
const char* config_file_path() { return s_config_file; }

std::string config_text(const std::string& log_file)
{
    std::string t;
    t += "[global]\n";
    t += "strict init = true\n";
    t += "buffer min = 1024\n";
    t += "buffer max = 2MB\n";
    t += "default format = \"%d(%Y-%m-%d %H:%M:%S).%ms %-6V (%c:%F:%L) - %m%n\"\n";
    t += "file perms = 600\n";
    t += "\n";
    t += "[formats]\n";
    t += "millisecond = \"%d(%Y-%m-%d %H:%M:%S).%ms [%V] %m%n\"\n";
    t += "\n";
    t += "[rules]\n";
    t += "my_log.*    \"" + log_file + "\"; millisecond\n";
    return t;
}

void check_and_delete_log(const std::string& dir, long now)
{
    unique_dir d(opendir(dir.c_str()));
    if (!d)
        return;
    while (dirent* e = readdir(d.get())) {
        const char* name = e->d_name;
        std::string full = dir + "/" + name;
        int y, m, day;
        char tail;
        if (sscanf(name, "log_%d-%d-%d.lo%c", &y, &m, &day, &tail) == 4 && tail == 'g' &&
            strcmp(name + strlen(name) - 4, ".log") == 0) {
            struct tm tm_day{};
            tm_day.tm_year = y - 1900;
            tm_day.tm_mon = m - 1;
            tm_day.tm_mday = day;
            tm_day.tm_isdst = -1;
            time_t midnight = mktime(&tm_day);
            double age = difftime(static_cast<time_t>(now), midnight) / 86400.0;
            if (age > 30.0) {
                log_early("INFO", "删除过期日志: %s (%.0f天前)", name, age);
                unlink(full.c_str());
                continue;
            }
            struct stat st;
            if (stat(full.c_str(), &st) != 0)
                continue;
            double mb = static_cast<double>(st.st_size) / 1048576.0;
            if (mb > 200.0) {
                log_early("WARN", "删除过大日志: %s (%.1fMB)", name, mb);
                unlink(full.c_str());
            }
        } else if (strcmp(name, "log.log") == 0) {
            log_early("INFO", "删除旧格式日志: log.log");
            unlink(full.c_str());
        }
    }
}

}  // namespace logger_detail
