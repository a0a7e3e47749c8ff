#include "logger/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"
#include "platform/utf8.h"
#include "platform/write_all.h"

namespace {

constexpr const char* kInstallDir = "/home/orangepi/car/master";
constexpr const char* kLogDir = "/home/orangepi/car/master/log";
constexpr const char* kConfigFile = "/home/orangepi/car/master/zlog.conf";
constexpr const char* kConfigName = "zlog.conf";
// zlog hands each formatted line to this output, which writes it through
// the descriptor of the day's file opened here (see open_log_file).
constexpr const char* kRecordName = "vc_day_file";

char s_log_file[256];
char s_config_file[256];
char s_config_content[1024];
std::atomic<zlog_category_t*> s_zlog_c{nullptr};

std::mutex s_deferred_mu;
std::vector<std::string> s_deferred;

std::atomic<bool> s_sink_set{false};
std::mutex s_sink_mu;
log_sink_t s_sink;

// --- the day's file ---------------------------------------------------------

// Why logging is paused: this run's allowance for the day (renewed at
// midnight) or the file's (never renewed: a run writes the file of its
// start day to its end).
enum class pause_t { none, run_day, file };

std::mutex s_file_mu;
unique_fd s_log_fd;              // the day's file, appended to
long long s_run_written = 0;     // bytes this run wrote
long long s_run_day_written = 0; // ... since local midnight (or its start)
long long s_file_written = 0;    // bytes the file holds, from all runs of its day
time_t s_next_midnight = 0;
pause_t s_paused = pause_t::none;
long long s_day_cap = kLogDayCap;
long long s_file_day_cap = kLogFileDayCap;
long long s_start_bytes = kLogStartBytes;
std::atomic<int> s_burst{kLogBurst};
std::atomic<time_t (*)()> s_clock{nullptr};

// The wall clock of the bounds and of the file's name.
time_t wall_now()
{
    time_t (*clock)() = s_clock.load();
    return clock ? clock() : time(nullptr);
}

time_t next_local_midnight(time_t now)
{
    struct tm t;
    localtime_r(&now, &t);
    t.tm_mday += 1;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

std::string stamp(bool millis)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    char when[64];
    int n = millis ? snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000)
                   : snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof when)
        return "0000-00-00 00:00:00";
    return when;
}

std::string base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void write_pause_line(const char* why, const char* until)
{
    char line[320];
    int n = snprintf(line, sizeof line, "%s [WARN] log: %s; logging is paused until %s\n", stamp(true).c_str(), why,
                     until);
    if (n <= 0)
        return;
    const size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    s_file_written += static_cast<long long>(len);
    write_all(s_log_fd.get(), line, len);
}

// Appends a whole line to the day's file within this run's allowance for
// the day and the file's bound (a restart gets an allowance of its own,
// but restarts cannot grow the day's file without end). A run that goes on
// past midnight still writes the file of its start day: a new day renews
// its own allowance, while the file's bound keeps counting all that file
// holds. The first lines of every run land whatever the file holds, so
// each start and what ended it are on record. The line that would pass a
// bound is replaced by the one saying logging pauses.
void write_line_locked(const char* data, size_t len)
{
    if (!s_log_fd)
        return;
    time_t now = wall_now();
    if (now >= s_next_midnight) {
        s_next_midnight = next_local_midnight(now);
        s_run_day_written = 0;
        if (s_paused == pause_t::run_day)
            s_paused = pause_t::none;
    }
    const long long n = static_cast<long long>(len);
    const bool starting = s_run_written + n <= std::min(s_start_bytes, s_day_cap);
    if (!starting) {
        if (s_paused != pause_t::none)
            return;
        char why[320];
        if (s_run_day_written + n > s_day_cap) {
            snprintf(why, sizeof why, "this run reached its limit of %lld bytes for today", s_day_cap);
            s_paused = pause_t::run_day;
            write_pause_line(why, "the next day or the next start");
            return;
        }
        if (s_file_written + n > s_file_day_cap) {
            snprintf(why, sizeof why, "the day's file %s took its limit of %lld bytes", base_name(s_log_file).c_str(),
                     s_file_day_cap);
            s_paused = pause_t::file;
            write_pause_line(why, "a start on a later day");
            return;
        }
    }
    s_run_written += n;
    s_run_day_written += n;
    s_file_written += n;
    write_all(s_log_fd.get(), data, len);
}

int record_output(zlog_msg_t* msg)
{
    std::lock_guard<std::mutex> lock(s_file_mu);
    write_line_locked(msg->buf, msg->len);
    return 0;
}

// --- escaping and cutting -----------------------------------------------------

void append_escaped(std::string& out, unsigned char c)
{
    static const char kHex[] = "0123456789abcdef";
    switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Escaped text of at most `max` bytes (plus the note of the whole length).
// A byte that is not part of a well-formed UTF-8 character (a stray 0xff)
// is escaped like a control character, and so are the C1 controls
// (U+0080 to U+009F): a line of the file is always valid UTF-8 and never a
// terminal's command. A character is kept whole or left out whole.
std::string escape_cut(std::string_view text, size_t max, size_t whole_length)
{
    std::string out;
    out.reserve(std::min(text.size(), max) + 24);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = bytes[i];
        size_t len = 1;
        bool escape = is_control(c);
        if (c >= 0x80) {
            uint32_t cp = 0;
            len = utf8_char(bytes + i, text.size() - i, &cp);
            escape = len == 0 || cp <= 0x9f;
            if (escape)
                len = 1;
        }
        if (out.size() + (escape ? 4 : len) > max)
            break;
        if (escape)
            append_escaped(out, c);
        else
            out.append(text.data() + i, len);
        i += len;
    }
    if (i < text.size() || whole_length > text.size())
        out += "...(" + std::to_string(whole_length) + " bytes)";
    return out;
}

// --- lines from one place, per second ----------------------------------------

struct place_t {
    const void* site = nullptr;  // the caller of my_zlog_*
    const char* format = nullptr;
    int level = 0;
    int64_t window_start = 0;  // monotonic ms
    int count = 0;
    unsigned long dropped = 0;
};

struct left_out_t {
    const char* format;
    int level;
    unsigned long dropped;
};

constexpr size_t kPlaces = 512;
std::mutex s_places_mu;
place_t s_places[kPlaces];
int64_t s_last_sweep = 0;
bool s_any_dropped = false;

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void take_left_out(place_t& p, std::vector<left_out_t>* out)
{
    if (p.dropped)
        out->push_back({p.format, p.level, p.dropped});
    p.dropped = 0;
}

// True when the line may be written; `reports` gets the counts of lines
// left out whose second is over.
bool place_allows(const void* site, const char* format, int level, std::vector<left_out_t>* reports)
{
    const int64_t now = monotonic_ms();
    std::lock_guard<std::mutex> lock(s_places_mu);
    if (s_any_dropped && now - s_last_sweep >= 1000) {
        s_last_sweep = now;
        s_any_dropped = false;
        for (place_t& p : s_places) {
            if (p.dropped && now - p.window_start >= 1000)
                take_left_out(p, reports);
            s_any_dropped = s_any_dropped || p.dropped;
        }
    }
    place_t& p = s_places[(reinterpret_cast<uintptr_t>(site) >> 2) % kPlaces];
    if (p.site != site) {
        take_left_out(p, reports);
        p = place_t{};
        p.site = site;
        p.format = format;
        p.window_start = now;
    } else if (now - p.window_start >= 1000) {
        take_left_out(p, reports);
        p.window_start = now;
        p.count = 0;
    }
    p.level = level;
    if (++p.count <= s_burst)
        return true;
    p.dropped++;
    s_any_dropped = true;
    return false;
}

void write_left_out(zlog_category_t* c, const std::vector<left_out_t>& reports)
{
    for (const left_out_t& r : reports) {
        std::string shown = escape_cut(r.format, 120, strlen(r.format));
        zlog(c, __FILE__, strlen(__FILE__), __func__, strlen(__func__), __LINE__, r.level,
             "log: %lu lines left out in the last second (more than %d from one place: \"%s\")", r.dropped,
             s_burst.load(), shown.c_str());
    }
}

void log_early(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log_early(const char* level, const char* format, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    std::string text = escape_cut(msg, sizeof msg, strlen(msg));
    std::string line = stamp(false) + " [" + level + "] " + text + "\n";
    fputs(line.c_str(), stderr);
    std::lock_guard<std::mutex> lock(s_file_mu);
    write_line_locked(line.data(), line.size());
}

// --- the folders and files ------------------------------------------------------

// The entry `name` of `dirfd` when something other than a regular file
// stands there (a planted link, a FIFO): refused with a warning and
// removed, so that a file of our own takes its place. Only the entry goes;
// what a link points to is never touched.
void clear_foreign_entry(int dirfd, const char* name, const std::string& shown)
{
    refusal_t kind = entry_kind(dirfd, name);
    if (kind != refusal_t::link && kind != refusal_t::not_regular)
        return;
    log_early("WARN", "%s is %s, not used: removed and made anew", shown.c_str(), refusal_text(kind));
    unlinkat(dirfd, name, 0);
}

// The log folder, never through a link; a link or file at its place is
// replaced by a folder of our own.
// The name of the day's file at the local time `now`: log_YYYY-MM-DD.log.
std::string day_file_name(time_t now)
{
    struct tm t;
    localtime_r(&now, &t);
    char name[64];
    snprintf(name, sizeof name, "log_%04d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return name;
}

unique_fd open_log_folder()
{
    folder_open_t install = open_folder(root_path(kInstallDir), true, 0755);
    if (!install) {
        fprintf(stderr, "Failed to create directory: %s (%s)\n", root_path(kInstallDir).c_str(),
                refusal_text(install.refusal));
        return {};
    }
    folder_open_t log = open_subfolder(install.fd.get(), "log", true, 0755);
    if (!log && (log.refusal == refusal_t::link || log.refusal == refusal_t::not_regular)) {
        fprintf(stderr, "%s is %s, not used: removed and made anew\n", root_path(kLogDir).c_str(),
                refusal_text(log.refusal));
        mylog_defer_warn(root_path(kLogDir) + " is " + refusal_text(log.refusal) +
                         ", not used: removed and made anew");
        unlinkat(install.fd.get(), "log", 0);
        log = open_subfolder(install.fd.get(), "log", true, 0755);
    }
    if (!log)
        fprintf(stderr, "Failed to create directory: %s\n", root_path(kLogDir).c_str());
    return std::move(log.fd);
}

// Opens (or makes) the day's file in the log folder: appended to, never
// through a link, only when it is a regular file with one name.
void open_log_file(int dirfd)
{
    std::lock_guard<std::mutex> lock(s_file_mu);
    s_log_fd.reset();
    if (dirfd < 0)
        return;
    const std::string name = base_name(s_log_file);
    folder_open_t f = open_in_folder(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, true);
    if (!f && f.refusal != refusal_t::failed && f.refusal != refusal_t::missing) {
        mylog_defer_warn(std::string(s_log_file) + " is " + refusal_text(f.refusal) +
                         ", not used: removed and made anew");
        fprintf(stderr, "%s is %s, not used: removed and made anew\n", s_log_file, refusal_text(f.refusal));
        unlinkat(dirfd, name.c_str(), 0);
        f = open_in_folder(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644, true);
    }
    if (!f)
        return;
    // The board's tools read the log as another user; nobody else writes it.
    fchmod(f.fd.get(), 0644);
    // The file is named after today, so all it holds counts for its day.
    struct stat st;
    s_next_midnight = next_local_midnight(wall_now());
    s_file_written = fstat(f.fd.get(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    s_log_fd = std::move(f.fd);
}

// True while the day's file is still the entry of its name (pruning may
// have removed an oversized one).
bool log_file_in_place(int dirfd)
{
    std::lock_guard<std::mutex> lock(s_file_mu);
    struct stat a, b;
    return s_log_fd && fstat(s_log_fd.get(), &a) == 0 &&
           fstatat(dirfd, base_name(s_log_file).c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

int logconf_create()
{
    std::string text = logger_detail::config_text(s_log_file);
    snprintf(s_config_content, sizeof s_config_content, "%s", text.c_str());
    folder_open_t install = open_folder(root_path(kInstallDir), false);
    if (!install) {
        log_early("ERROR", "Failed to create zlog.conf");
        return 1;
    }
    clear_foreign_entry(install.fd.get(), kConfigName, s_config_file);
    folder_open_t f = open_in_folder(install.fd.get(), kConfigName, O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
    if (!f) {
        if (f.refusal == refusal_t::hard_link)
            log_early("WARN", "%s is %s, not used", s_config_file, refusal_text(f.refusal));
        log_early("ERROR", "Failed to create zlog.conf");
        return 1;
    }
    size_t len = strlen(s_config_content);
    bool ok = write_all(f.fd.get(), s_config_content, len) == len;
    ok = close(f.fd.release()) == 0 && ok;
    if (!ok) {
        log_early("ERROR", "Failed to create zlog.conf");
        return 1;
    }
    log_early("INFO", "zlog.conf created");
    return 0;
}

// The configuration that opens the library: the written one, with the
// day's file as zlog's record output instead of a path that zlog would
// open (and follow) by itself.
std::string library_config()
{
    std::string t = s_config_content;
    size_t rules = t.rfind("my_log.*");
    if (rules != std::string::npos)
        t = t.substr(0, rules) + "my_log.*    $" + kRecordName + "; millisecond\n";
    return t;
}

int logprject_Init()
{
    if (zlog_init_from_string(library_config().c_str()) != 0) {
        log_early("ERROR", "zlog_init failed");
        return -2;
    }
    if (zlog_set_record(kRecordName, record_output) != 0) {
        log_early("ERROR", "zlog_init failed");
        zlog_fini();
        return -2;
    }
    zlog_category_t* c = zlog_get_category("my_log");
    if (!c) {
        log_early("ERROR", "zlog_get_category failed");
        zlog_fini();
        return -3;
    }
    s_zlog_c.store(c);
    return 0;
}

void emit(int level, const void* site, const char* format, va_list ap)
{
    thread_local char buf[kLogLineMax * 2];
    int n = vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0)
        return;
    size_t whole = static_cast<size_t>(n);
    // Line breaks that end the message are the message's own (several
    // texts end with one): a listener gets them as written, the file not
    // (the library ends every line itself). Those within it are escaped.
    size_t text_end = std::min(whole, sizeof buf - 1);
    while (text_end > 0 && (buf[text_end - 1] == '\n' || buf[text_end - 1] == '\r'))
        text_end--;
    const size_t ending = std::min(whole, sizeof buf - 1) - text_end;
    std::string msg = escape_cut(std::string_view(buf, text_end), kLogLineMax, whole - ending);
    if (s_sink_set.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s_sink_mu);
        if (s_sink)
            s_sink(level, msg + std::string(buf + text_end, ending));
    }
    zlog_category_t* c = s_zlog_c.load(std::memory_order_acquire);
    if (!c)
        return;
    std::vector<left_out_t> reports;
    bool allowed = place_allows(site, format, level, &reports);
    if (!reports.empty())
        write_left_out(c, reports);
    if (allowed)
        zlog(c, __FILE__, strlen(__FILE__), __func__, strlen(__func__), __LINE__, level, "%s", msg.c_str());
}

}  // namespace

#define VC_LOG_BODY(level)                                   \
    va_list ap;                                              \
    va_start(ap, format);                                    \
    emit(level, __builtin_return_address(0), format, ap);    \
    va_end(ap)

void my_zlog_info(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_INFO); }
void my_zlog_notice(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_NOTICE); }
void my_zlog_warn(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_WARN); }
void my_zlog_error(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_ERROR); }
void my_zlog_fatal(const char* format, ...) { VC_LOG_BODY(LOG_LEVEL_FATAL); }

int mylog_init(void)
{
    time_t now = wall_now();
    std::string dir = root_path(kLogDir);
    snprintf(s_log_file, sizeof s_log_file, "%s/%s", dir.c_str(), day_file_name(now).c_str());
    snprintf(s_config_file, sizeof s_config_file, "%s", root_path(kConfigFile).c_str());
    {
        std::lock_guard<std::mutex> lock(s_places_mu);
        for (place_t& p : s_places)
            p = place_t{};
        s_any_dropped = false;
    }

    {
        std::lock_guard<std::mutex> lock(s_file_mu);
        s_run_written = 0;
        s_run_day_written = 0;
        s_paused = pause_t::none;
    }
    unique_fd log_dir = open_log_folder();
    open_log_file(log_dir.get());
    log_early("INFO", "===== 系统启动 =====");
    log_early("INFO", "日志文件: %s", s_log_file);

    if (logconf_create() != 0) {
        log_early("FATAL", "日志配置创建失败");
        return 1;
    }
    logger_detail::check_and_delete_log(dir, static_cast<long>(now));
    if (log_dir && !log_file_in_place(log_dir.get()))
        open_log_file(log_dir.get());  // pruned as oversized: a new file
    if (logprject_Init() != 0) {
        log_early("FATAL", "zlog初始化失败");
        return 2;
    }
    my_zlog_info("日志初始化成功: %s", s_log_file);

    // taken out first: a warning is written under the file's lock, and the
    // file's own warnings are deferred under that lock
    std::vector<std::string> deferred;
    {
        std::lock_guard<std::mutex> lock(s_deferred_mu);
        deferred.swap(s_deferred);
    }
    for (const std::string& w : deferred)
        my_zlog_warn("%s", w.c_str());
    return 0;
}

void my_log_close(void)
{
    if (s_zlog_c.exchange(nullptr))
        zlog_fini();
    std::lock_guard<std::mutex> lock(s_file_mu);
    s_log_fd.reset();
}

std::string log_text(std::string_view text, size_t max) { return escape_cut(text, max, text.size()); }

void mylog_defer_warn(const std::string& message)
{
    fprintf(stderr, "%s\n", message.c_str());
    std::lock_guard<std::mutex> lock(s_deferred_mu);
    s_deferred.push_back(message);
}

void mylog_early_error(const std::string& message)
{
    const std::string line = stamp(false) + " [ERROR] " + escape_cut(message, kLogLineMax, message.size()) + "\n";
    fputs(line.c_str(), stderr);
    folder_open_t install = open_folder(root_path(kInstallDir), false);
    if (!install)
        return;
    folder_open_t log = open_subfolder(install.fd.get(), "log", true, 0755);
    if (!log)
        return;
    folder_open_t f = open_in_folder(log.fd.get(), day_file_name(time(nullptr)).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, true);
    if (f)
        write_all(f.fd.get(), line.data(), line.size());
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
    folder_open_t folder = open_folder(dir);
    if (!folder)
        return;
    int dfd = fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
    unique_dir d(dfd >= 0 ? fdopendir(dfd) : nullptr);
    if (!d) {
        if (dfd >= 0)
            close(dfd);
        return;
    }
    // names first: removing entries while reading the folder may skip some
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get()))
        names.push_back(e->d_name);
    for (const std::string& entry : names) {
        const char* name = entry.c_str();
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
                unlinkat(folder.fd.get(), name, 0);
                continue;
            }
            struct stat st;
            if (fstatat(folder.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            double mb = static_cast<double>(st.st_size) / 1048576.0;
            if (mb > 200.0) {
                log_early("WARN", "删除过大日志: %s (%.1fMB)", name, mb);
                unlinkat(folder.fd.get(), name, 0);
            }
        } else if (strcmp(name, "log.log") == 0) {
            log_early("INFO", "删除旧格式日志: log.log");
            unlinkat(folder.fd.get(), name, 0);
        }
    }
}

void set_bounds_for_test(int burst, long long day_cap, long long file_day_cap, long long start_bytes)
{
    {
        std::lock_guard<std::mutex> lock(s_places_mu);
        s_burst = burst > 0 ? burst : kLogBurst;
    }
    std::lock_guard<std::mutex> lock(s_file_mu);
    s_day_cap = day_cap > 0 ? day_cap : kLogDayCap;
    s_file_day_cap = file_day_cap > 0 ? file_day_cap : kLogFileDayCap;
    s_start_bytes = start_bytes > 0 ? start_bytes : kLogStartBytes;
}

void set_clock_for_test(time_t (*now)()) { s_clock.store(now); }

}  // namespace logger_detail
