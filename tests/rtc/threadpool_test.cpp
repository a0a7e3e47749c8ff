// The worker pool: timed tasks and the in-order processor.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

// One worker waits for the earliest task's time while the others sleep
// untimed: a task that becomes the earliest, a task due now while that
// worker waits, and the last task with nothing after it must all still
// wake someone.
TEST(ThreadPool, EveryTaskRunsWhenTheOnlyTimedWaiterWaitsForAnother)
{
    auto& pool = rtc::ThreadPool::Instance();
    std::atomic<bool> far{false};
    pool.schedule(clock_type::now() + 1h, [&] { far = true; });
    std::atomic<int> ran{0}, early{0};
    auto once = [&](clock_type::time_point due) {
        pool.schedule(due, [&, due] {
            if (clock_type::now() < due)
                early++;
            ran++;
        });
    };
    once(clock_type::now() + 20ms);  // earlier than the hour: the waiter must move
    ASSERT_TRUE(testsupport::eventually([&] { return ran.load() == 1; }, 5000));
    once(clock_type::now());  // due now while a worker waits for the hour
    ASSERT_TRUE(testsupport::eventually([&] { return ran.load() == 2; }, 5000));

    // From several threads at once, a mix of due and timed tasks.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                once(clock_type::now() + std::chrono::milliseconds((i * 7 + t * 3) % 40));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(testsupport::eventually([&] { return ran.load() == 402; }, 10000)) << ran.load();
    EXPECT_EQ(0, early.load());
    EXPECT_FALSE(far.load());
    EXPECT_TRUE(pool.join());  // the hour's task goes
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
