#include "platform/delay.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

void delay_ms(int ms)
{
    if (ms <= 0)
        return;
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
