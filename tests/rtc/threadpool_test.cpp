// The worker pool: timed tasks and the in-order processor.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "rtc/threadpool.h"
#include "support/support.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(ThreadPool, TimedTasksRunOnWorkersNotBeforeTheirTime)
{
    auto& pool = rtc::ThreadPool::Instance();
    std::mutex m;
    std::vector<std::pair<clock_type::time_point, clock_type::time_point>> runs;  // due, ran
    std::atomic<int> done{0};
    std::atomic<bool> onWorker{true};
    auto start = clock_type::now();
    for (auto delay : {30ms, 0ms, 10ms}) {
        auto due = start + delay;
        pool.schedule(due, [&, due] {
            onWorker = onWorker && pool.isWorkerThread();
            std::lock_guard<std::mutex> lock(m);
            runs.emplace_back(due, clock_type::now());
            done++;
        });
    }
    ASSERT_TRUE(testsupport::eventually([&] { return done.load() == 3; }));
    std::lock_guard<std::mutex> lock(m);
    for (auto [due, ran] : runs)
        EXPECT_GE(ran, due);
    EXPECT_TRUE(onWorker.load());
    EXPECT_FALSE(pool.isWorkerThread());
}

TEST(ThreadPool, ProcessorRunsOneTaskAtATimeInOrder)
{
    rtc::Processor processor;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside{0}, overlap{0};
    for (int i = 0; i < 200; ++i) {
        processor.enqueue([&, i] {
            if (inside++ > 0)
                overlap++;
            {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(i);
            }
            inside--;
        });
    }
    ASSERT_TRUE(testsupport::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return order.size() == 200;
    }));
    EXPECT_EQ(overlap.load(), 0);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, JoinDropsLaterTasksAndTheNextTaskRestartsIt)
{
    auto& pool = rtc::ThreadPool::Instance();
    std::atomic<bool> late{false}, now{false};
    pool.schedule(clock_type::now() + 1h, [&] { late = true; });
    pool.enqueue([&] { now = true; });
    ASSERT_TRUE(pool.join());
    EXPECT_TRUE(now.load());  // was due: ran before the workers left
    EXPECT_EQ(pool.pending(), 0u);
    std::atomic<bool> again{false};
    pool.enqueue([&] { again = true; });
    EXPECT_TRUE(testsupport::eventually([&] { return again.load(); }));
    EXPECT_FALSE(late.load());
}
