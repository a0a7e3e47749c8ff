/*
 * Relative sleeps in three units built on nanosleep, an absolute sleep on the monotonic clock, the
 * tick arithmetic for periodic loops, and the wall and monotonic millisecond clocks.
 */
#include "platform/delay.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

void delay_ms(int ms)
{
    if (ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns, because nanosleep accepts no nanosecond field of a
    // billion or more.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

void delay_s(int s)
{
    if (s <= 0)
        return;
    timespec ts{s, 0};
    nanosleep(&ts, nullptr);
}

void delay_us(int us)
{
    if (us <= 0)
        return;
    timespec ts{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
    nanosleep(&ts, nullptr);
}

void delay_until_ms(int64_t due_ms)
{
    timespec ts{static_cast<time_t>(due_ms / 1000), static_cast<long>(due_ms % 1000) * 1000000L};
    // clock_nanosleep returns the error number itself instead of setting errno; since the target
    // is absolute, retrying after a signal keeps the same wake-up time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int64_t next_tick_ms(int64_t due_ms, int period_ms, int64_t now_ms)
{
    const int64_t next = due_ms + period_ms;
    // Due 1000, period 100: at now 1050 the next tick is 1100; at now 1250 it is 1250, so the
    // missed ticks are skipped.
    return next < now_ms ? now_ms : next;
}

int64_t get_current_time_millis(void)
{
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        perror("gettimeofday error");
        return -1;
    }
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t get_monotonic_millis(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
