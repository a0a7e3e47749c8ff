#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/threads.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "support/support.h"

using testsupport::LogCapture;

namespace {

std::atomic<int> s_body_ran[kWorkerThreadCount];
std::atomic<int> s_attempts{0};

template <int I>
void* body(void*)
{
    s_body_ran[I] = 1;
    return nullptr;
}

int fail_fourth(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg)
{
    if (++s_attempts == 4)
        return EAGAIN;
    return pthread_create(t, a, fn, arg);
}

const thread_body_t kBodies[kWorkerThreadCount] = {body<0>, body<1>, body<2>, body<3>, body<4>, body<5>, body<6>};

void reset()
{
    for (auto& r : s_body_ran)
        r = 0;
    s_attempts = 0;
}

}  // namespace

TEST(WorkerThreads, AllSevenStartInOrder)
{
    reset();
    EXPECT_EQ(thread_start_init(kBodies), 0);
    thread_end_close();
    for (int i = 0; i < kWorkerThreadCount; i++)
        EXPECT_EQ(s_body_ran[i], 1) << i;
}

TEST(WorkerThreads, FourthFailureStopsTheStart)
{
    reset();
    LogCapture log;
    thread_start_set_creator_for_test(fail_fourth);
    EXPECT_EQ(thread_start_init(kBodies), 4);
    thread_start_set_creator_for_test(nullptr);
    thread_end_close();
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "创建线程 3 失败"));
    EXPECT_EQ(s_attempts, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s_body_ran[i], 1) << i;
    for (int i = 3; i < kWorkerThreadCount; i++)
        EXPECT_EQ(s_body_ran[i], 0) << i;
}

TEST(Delays, WaitTheirFullLength)
{
    struct Case {
        const char* what;
        void (*call)();
        int64_t min_ms;
        int64_t max_ms;
    } cases[] = {
        {"delay_ms(0)", [] { delay_ms(0); }, 0, 50},
        {"delay_ms(1000)", [] { delay_ms(1000); }, 1000, 3000},
        {"delay_ms(1500)", [] { delay_ms(1500); }, 1500, 3500},
        {"delay_s(1)", [] { delay_s(1); }, 1000, 3000},
        {"delay_us(250000)", [] { delay_us(250000); }, 250, 2000},
    };
    for (const Case& c : cases) {
        int64_t t0 = get_monotonic_millis();
        c.call();
        int64_t took = get_monotonic_millis() - t0;
        EXPECT_GE(took, c.min_ms) << c.what;
        EXPECT_LE(took, c.max_ms) << c.what;
    }
}

TEST(Clock, WallClockIsSixtyFourBitMilliseconds)
{
    int64_t now = get_current_time_millis();
    auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // beyond what a 32-bit long can hold, and agreeing with the system clock
    EXPECT_GT(now, int64_t{1} << 40);
    EXPECT_LE(std::llabs(now - sys), 1000);
}
