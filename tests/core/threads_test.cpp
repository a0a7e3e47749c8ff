/*
 * Checks that thread_start_init starts every body in kBodies through a creator the test can
 * replace, and that a creation failure stops the start, returns 4 when the fourth creation fails,
 * and logs the failing index.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/threads.h"
#include "logger/logger.h"
#include "support/support.h"

using testsupport::LogCapture;

namespace {

// Each body sets only its own slot, so a case can tell which threads actually ran.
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

// One template instance per index, so each body marks a different slot.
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
    // Creation stops at the failing fourth attempt: bodies 0 to 2 ran, while body 3 (named in the
    // log) and those after it never started.
    EXPECT_EQ(s_attempts, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s_body_ran[i], 1) << i;
    for (int i = 3; i < kWorkerThreadCount; i++)
        EXPECT_EQ(s_body_ran[i], 0) << i;
}
