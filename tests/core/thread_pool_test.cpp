#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_pool.h"
#include "support/support.h"

namespace {

struct Recorder {
    std::mutex mu;
    std::vector<int> order;
};

struct Item {
    Recorder* rec;
    int id;
    int sleep_ms;
};

void record_task(void* p)
{
    auto* it = static_cast<Item*>(p);
    if (it->sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(it->sleep_ms));
    std::lock_guard<std::mutex> lock(it->rec->mu);
    it->rec->order.push_back(it->id);
}

// Blocks its worker until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
};

void gate_task(void* p)
{
    auto* g = static_cast<Gate*>(p);
    g->entered++;
    std::unique_lock<std::mutex> lock(g->mu);
    g->cv.wait(lock, [g] { return g->open; });
}

void open_gate(Gate& g)
{
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.open = true;
    }
    g.cv.notify_all();
}

}  // namespace

TEST(ThreadPool, InvalidSizesGiveEinval)
{
    const std::pair<int, int> cases[] = {{0, 1}, {0, 0}, {2, 1}, {1, 0}, {-1, 3}};
    for (const auto& [min, max] : cases) {
        errno = 0;
        EXPECT_EQ(thread_pool_init(min, max), nullptr) << min << "," << max;
        EXPECT_EQ(errno, EINVAL) << min << "," << max;
    }
}

TEST(ThreadPool, OneThreadRunsTasksInOrder)
{
    Recorder rec;
    // the first task is slow, so a pool that ran them in parallel would reorder
    Item items[3] = {{&rec, 1, 30}, {&rec, 2, 0}, {&rec, 3, 0}};
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    for (Item& it : items)
        ASSERT_EQ(thread_pool_add_task(pool, record_task, &it), 0);
    thread_pool_destroy(pool);
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadPool, DestroyDrainsQueuedTasks)
{
    Recorder rec;
    Gate gate;
    std::vector<Item> items;
    for (int i = 0; i < 20; i++)
        items.push_back({&rec, i, 0});
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(thread_pool_add_task(pool, gate_task, &gate), 0);
    for (Item& it : items)
        ASSERT_EQ(thread_pool_add_task(pool, record_task, &it), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return gate.entered == 1; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open_gate(gate);
    });
    thread_pool_destroy(pool);  // returns only after all 20 ran
    opener.join();
    EXPECT_EQ(rec.order.size(), 20u);
}

TEST(ThreadPool, RejectsNullAndAddsAfterShutdown)
{
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_add_task(nullptr, record_task, nullptr), -1);
    EXPECT_EQ(thread_pool_add_task(pool, nullptr, nullptr), -1);

    // A task that tries to add while destroy is under way gets -1.
    struct Ctx {
        thread_pool_t* pool;
        Gate gate;
        Recorder rec;
        Item late{&rec, 1, 0};
        std::atomic<int> result{99};
    } ctx;
    ctx.pool = pool;
    auto late_add = [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        gate_task(&c->gate);
        c->result = thread_pool_add_task(c->pool, record_task, &c->late);
    };
    ASSERT_EQ(thread_pool_add_task(pool, late_add, &ctx), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return ctx.gate.entered == 1; }));
    std::thread destroyer([&] { thread_pool_destroy(pool); });
    // The pool stays while its worker is held at the gate, so its flag can
    // be watched until destroy has set it.
    EXPECT_TRUE(testsupport::eventually([&] { return __atomic_load_n(&pool->shutdown, __ATOMIC_ACQUIRE) != 0; }));
    open_gate(ctx.gate);
    destroyer.join();
    EXPECT_EQ(ctx.result, -1);
    thread_pool_destroy(nullptr);
}

TEST(ThreadPool, GrowsOneWorkerPerAddWhileTasksWaitUpToMax)
{
    Gate gate;
    thread_pool_t* pool = thread_pool_init(1, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->live, 1);
    // first add: nothing waits yet, no growth
    ASSERT_EQ(thread_pool_add_task(pool, gate_task, &gate), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return gate.entered == 1; }));
    EXPECT_EQ(pool->live, 1);
    // now the one worker is blocked; each add while a task waits adds one worker
    ASSERT_EQ(thread_pool_add_task(pool, gate_task, &gate), 0);  // queue was empty: no growth
    EXPECT_EQ(pool->live, 1);
    ASSERT_EQ(thread_pool_add_task(pool, gate_task, &gate), 0);  // one waiting: grow to 2
    EXPECT_EQ(pool->live, 2);
    ASSERT_TRUE(testsupport::eventually([&] { return gate.entered == 2; }));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(thread_pool_add_task(pool, gate_task, &gate), 0);
    EXPECT_EQ(pool->live, 3);
    EXPECT_EQ(pool->started, 3);
    open_gate(gate);
    thread_pool_destroy(pool);
    EXPECT_EQ(gate.entered, 13);
}

namespace {
std::atomic<int> s_creates{0};
int fail_second_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg)
{
    if (++s_creates == 2)
        return EAGAIN;
    return pthread_create(t, a, fn, arg);
}
}  // namespace

TEST(ThreadPool, WorkerStartFailureReleasesEverything)
{
    s_creates = 0;
    thread_pool_set_creator_for_test(fail_second_create);
    EXPECT_EQ(thread_pool_init(3, 3), nullptr);
    thread_pool_set_creator_for_test(nullptr);
    EXPECT_EQ(s_creates, 2);
}

// The bounded worker of a subsystem, held busy by a gate so that what waits
// behind it can be seen: the limit drops the oldest with one warning a
// burst, a request for work that already waits rides on it, order stays.
namespace {

struct Tally {
    std::mutex mu;
    std::vector<int> ran;
    std::vector<int> dropped;
};
Tally* s_tally = nullptr;

struct Job {
    int id;
};

void run_job(void* p)
{
    std::unique_ptr<Job> job(static_cast<Job*>(p));
    std::lock_guard<std::mutex> lock(s_tally->mu);
    s_tally->ran.push_back(job->id);
}

void drop_job(void* p)
{
    std::unique_ptr<Job> job(static_cast<Job*>(p));
    std::lock_guard<std::mutex> lock(s_tally->mu);
    s_tally->dropped.push_back(job->id);
}

std::atomic<int> s_answers{0};
// An answer for all who asked; shows as 0 among the jobs that ran.
void answer_all(void*)
{
    s_answers++;
    std::lock_guard<std::mutex> lock(s_tally->mu);
    s_tally->ran.push_back(0);
}

class BoundedWorker : public ::testing::Test {
protected:
    void SetUp() override { s_tally = &tally; }
    void TearDown() override
    {
        open_gate(gate);
        worker.stop();
        s_tally = nullptr;
    }
    // The worker busy until the gate opens.
    void hold()
    {
        ASSERT_EQ(worker.post(gate_task, &gate), 0);
        ASSERT_TRUE(testsupport::eventually([&] { return gate.entered == 1; }));
    }
    Tally tally;
    Gate gate;
    testsupport::LogCapture log;
    bounded_worker_t worker{"test", 3};
};

}  // namespace

TEST_F(BoundedWorker, BurstPastTheLimitDropsTheOldestWithOneWarningAndKeepsOrder)
{
    hold();
    for (int i = 1; i <= 8; i++)
        ASSERT_EQ(worker.post(run_job, new Job{i}, drop_job), 0);
    EXPECT_EQ(log.count("test worker: more than 3 requests waiting, the oldest are dropped"), 1);
    open_gate(gate);
    worker.drain();
    EXPECT_EQ(tally.ran, (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(tally.dropped, (std::vector<int>{1, 2, 3, 4, 5}));

    // a new burst, after the queue ran empty, warns again
    gate.open = false;
    gate.entered = 0;
    hold();
    for (int i = 9; i <= 13; i++)
        ASSERT_EQ(worker.post(run_job, new Job{i}, drop_job), 0);
    EXPECT_EQ(log.count("test worker: more than 3 requests waiting, the oldest are dropped"), 2);
    open_gate(gate);
    worker.drain();
    EXPECT_EQ(tally.ran, (std::vector<int>{6, 7, 8, 11, 12, 13}));
}

TEST_F(BoundedWorker, RequestsForTheLastWaitingWorkRideOnItButNotPastOtherWorkOrOnWorkRunning)
{
    s_answers = 0;
    hold();
    EXPECT_EQ(worker.post_once(answer_all, nullptr), 0);
    for (int i = 0; i < 500; i++)
        EXPECT_EQ(worker.post_once(answer_all, nullptr), 1);
    // other work queues behind it, and a request after that work waits
    // behind it too: answered from the first run it would come before a job
    // asked earlier (a list before the delete that was sent ahead of it)
    ASSERT_EQ(worker.post(run_job, new Job{1}, drop_job), 0);
    EXPECT_EQ(worker.post_once(answer_all, nullptr), 0);
    EXPECT_EQ(worker.post_once(answer_all, nullptr), 1);
    open_gate(gate);
    worker.drain();
    EXPECT_EQ(s_answers, 2);
    EXPECT_EQ(tally.ran, (std::vector<int>{0, 1, 0}));
    EXPECT_FALSE(log.has_text("dropped"));

    // a request while its work runs queues once more: the run may have read
    // the state before the request was made
    Gate second;
    struct Ctx {
        Gate* g;
    } ctx{&second};
    auto held_answer = [](void* p) {
        gate_task(static_cast<Ctx*>(p)->g);
        s_answers++;
    };
    ASSERT_EQ(worker.post_once(held_answer, &ctx), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return second.entered == 1; }));
    EXPECT_EQ(worker.post_once(held_answer, &ctx), 0);
    open_gate(second);
    worker.drain();
    EXPECT_EQ(s_answers, 4);
}

TEST_F(BoundedWorker, StopDropsWhatWaitsJoinsAndALaterPostStartsAgain)
{
    hold();
    for (int i = 1; i <= 2; i++)
        ASSERT_EQ(worker.post(run_job, new Job{i}, drop_job), 0);
    std::thread opener([&] {
        EXPECT_TRUE(testsupport::eventually([&] {
            std::lock_guard<std::mutex> lock(tally.mu);
            return tally.dropped.size() == 2;
        }));
        open_gate(gate);
    });
    worker.stop();  // the held task finishes; the two waiting never run
    opener.join();
    EXPECT_TRUE(tally.ran.empty());
    EXPECT_EQ(tally.dropped, (std::vector<int>{1, 2}));

    ASSERT_EQ(worker.post(run_job, new Job{3}, drop_job), 0);
    worker.drain();
    EXPECT_EQ(tally.ran, (std::vector<int>{3}));
}
