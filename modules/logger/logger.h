// The dated run log, written through zlog.
#pragma once

#include <functional>
#include <string>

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
}  // namespace logger_detail
