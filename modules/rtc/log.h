// The library's own log. Silent unless rtcInitLogger installed a callback.
#pragma once

namespace rtc {

enum class LogLevel { None = 0, Fatal, Error, Warning, Info, Debug, Verbose };

void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rtc

#define RTC_LOG_ERR(...) ::rtc::log(::rtc::LogLevel::Error, __VA_ARGS__)
#define RTC_LOG_WARN(...) ::rtc::log(::rtc::LogLevel::Warning, __VA_ARGS__)
#define RTC_LOG_INF(...) ::rtc::log(::rtc::LogLevel::Info, __VA_ARGS__)
#define RTC_LOG_DBG(...) ::rtc::log(::rtc::LogLevel::Debug, __VA_ARGS__)
