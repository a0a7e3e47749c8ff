/*
 * Keeps one process-wide callback and level in atomics, so rtc::log reads them from any thread
 * without a lock.
 */
#include "rtc/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "rtc/rtc.h"

namespace {
std::atomic<rtcLogCallbackFunc> s_callback{nullptr};
std::atomic<int> s_level{RTC_LOG_NONE};
}  // namespace

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb)
{
    // Without a callback the level drops to none, so log() returns at its first test.
    s_level.store(cb ? int(level) : int(RTC_LOG_NONE));
    s_callback.store(cb);
}

namespace rtc {

void log(LogLevel level, const char* format, ...)
{
    if (int(level) > s_level.load() || level == LogLevel::None)
        return;
    rtcLogCallbackFunc cb = s_callback.load();
    if (!cb)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    cb(rtcLogLevel(int(level)), buf);
}

}  // namespace rtc
