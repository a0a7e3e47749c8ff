// The dated run log, written through zlog.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Start-up step: 0 logging is up, 1 the configuration cannot be written,
// 2 the library cannot be opened.
int mylog_init(void);

// printf-style; silent until mylog_init has opened the library.
void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

void my_log_close(void);

// zlog's level numbers.
enum log_level_t { LOG_LEVEL_INFO = 40, LOG_LEVEL_NOTICE = 60, LOG_LEVEL_WARN = 80,
                   LOG_LEVEL_ERROR = 100, LOG_LEVEL_FATAL = 120 };

// A warning found before logging exists (a malformed settings file). It goes
// to standard error at once and into the log as soon as it opens.
void mylog_defer_warn(const std::string& message);

// An error that ends the process before logging has started (a refused
// settings file): written to standard error, and appended to the day's log
// under the current file root when the install folder is there (it is
// never made for this one line).
void mylog_early_error(const std::string& message);

// Outside text (a member id, an SSID, a field value, a refused offer) as it
// goes into a log line: control characters escaped ("\\n", "\\x1b"), and
// when longer than `max` bytes cut at a character boundary with its whole
// length noted ("...(60000 bytes)"). Every line is escaped again as a whole,
// so this is where the bound of each piece of outside text is set.
constexpr size_t kLogTextMax = 256;
std::string log_text(std::string_view text, size_t max = kLogTextMax);

// Bounds of the file, against floods (a line longer than kLogLineMax is cut
// the same way):
// - a line from one place (one format) is written at most kLogBurst times
//   per second; then one line says how many of its kind were left out;
// - a run writes at most kLogDayCap bytes per local day; then one line says
//   that logging is paused until the next day or the next start;
// - the day's file takes at most kLogFileDayCap bytes from all runs together
//   (a restart after a flood still has a whole allowance, a restart loop
//   cannot fill the disk); a run that goes on past midnight still writes
//   the file of its start day, and that file's bytes keep counting; then
//   one line says that logging is paused until a start on a later day;
// - the first kLogStartBytes of every run are written whatever the bounds,
//   so each start (and what ends it early) is on record.
// The start-up prune deletes a file above 200 MB, so with these a day's
// file stays under 128 MB (plus the start lines of each restart).
constexpr size_t kLogLineMax = 2048;
constexpr int kLogBurst = 20;
constexpr long long kLogDayCap = 64LL * 1024 * 1024;
constexpr long long kLogFileDayCap = 2 * kLogDayCap;
constexpr long long kLogStartBytes = 64LL * 1024;

// Tests observe every logging call, whether or not zlog is open.
using log_sink_t = std::function<void(int level, const std::string& message)>;
void logger_set_test_sink(log_sink_t sink);

namespace logger_detail {
// Exposed for tests: the paths of this run and the configuration text.
const char* log_file_path();
const char* config_file_path();
std::string config_text(const std::string& log_file);
// Prunes the directory as at start-up (now = wall clock seconds).
void check_and_delete_log(const std::string& dir, long now);
// Replaces the flood bounds until the next call (0: the defaults above).
void set_bounds_for_test(int burst, long long day_cap, long long file_day_cap = 0, long long start_bytes = 0);
// Replaces the wall clock of the bounds and the file's name (null: time()).
void set_clock_for_test(time_t (*now)());
}  // namespace logger_detail
