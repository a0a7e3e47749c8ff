/*
 * Runs tasks on worker threads that start on first use, taking them from a heap ordered by due
 * time and then by submission number. schedule pushes under mutex_, starts the workers if there
 * are none and wakes at most one worker per condition variable. run pops due tasks and runs them
 * outside the lock; at most one worker at a time waits on timer_cv_ for the earliest future task,
 * while the rest wait on cv_. join stops and joins the workers, then restarts them if tasks
 * remain. Processor serializes its tasks through one drain task at a time on this pool, and the
 * system Scheduler forwards to the same pool.
 */
#include "rtc/threadpool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "rtc/log.h"

namespace rtc {

namespace {
// Set by each worker as it starts; join checks it because a worker joining the pool would wait on
// its own thread.
thread_local bool t_worker = false;

size_t worker_count()
{
    unsigned n = std::thread::hardware_concurrency();
    // A result of 0 (unknown) gives 2 workers, and 8 cores give 4.
    return std::clamp<unsigned>(n, 2, 4);
}

// An exception leaving a std::thread function ends the process, so every task is wrapped and its
// exception is logged instead.
void run_guarded(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        RTC_LOG_ERR("Unhandled exception in worker task: %s", e.what());
    } catch (...) {
        RTC_LOG_ERR("Unhandled exception in worker task");
    }
}
}  // namespace

ThreadPool& ThreadPool::Instance()
{
    static ThreadPool* pool = new ThreadPool();
    return *pool;
}

// Serves as the heap's less-than, so the front is the earliest time. Equal times fall back to seq,
// so two tasks for the same instant run in submission order (seq 5 before 6).
bool ThreadPool::later(const Task& a, const Task& b)
{
    if (a.when != b.when)
        return a.when > b.when;
    return a.seq > b.seq;
}

void ThreadPool::enqueue(std::function<void()> task)
{
    // time_point::min() is always due and sorts ahead of every timed task, which keeps enqueued
    // tasks in FIFO order among themselves.
    schedule(clock::time_point::min(), std::move(task));
}

void ThreadPool::schedule(clock::time_point when, std::function<void()> task)
{
    bool due, head, timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heap_.push_back(Task{when, seq_++, std::move(task)});
        std::push_heap(heap_.begin(), heap_.end(), later);
        // While join is stopping, no workers start here; join restarts them after its joins when
        // the heap is not empty.
        if (workers_.empty() && !stopping_)
            start_locked();
        due = when <= clock::now();
        // The new task heads the heap when the front carries the seq just assigned, so the timer
        // worker must recompute its deadline.
        head = heap_.front().seq == seq_ - 1;
        timer = timer_waiting_;
    }
    // One worker keeps the time of the earliest task; the others sleep
    // until there is work now. Waking them all at every deadline cost more
    // than the pacer's release runs themselves.
    if (head && timer)
        timer_cv_.notify_one();
    // A due task needs a running worker. When no worker is the timer, the woken one finds the
    // future head and takes that role.
    if (due || !timer)
        cv_.notify_one();
}

void ThreadPool::start_locked()
{
    size_t n = worker_count();
    for (size_t i = 0; i < n; ++i)
        workers_.emplace_back([this] { run(); });
}

void ThreadPool::run()
{
    t_worker = true;
    pthread_setname_np(pthread_self(), "rtc-worker");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (heap_.empty()) {
            if (stopping_)
                return;
            cv_.wait(lock);
            continue;
        }
        auto when = heap_.front().when;
        if (when > clock::now()) {
            if (stopping_) {
                // The head is in the future, so every remaining task is too; they are dropped, and
                // the due ones have already run.
                heap_.clear();
                return;
            }
            if (timer_waiting_) {
                cv_.wait(lock);
                continue;
            }
            timer_waiting_ = true;
            // Returns at the deadline, when schedule puts an earlier task at the head, or
            // spuriously; in every case the loop re-reads the head.
            timer_cv_.wait_until(lock, when);
            timer_waiting_ = false;
            continue;
        }
        std::pop_heap(heap_.begin(), heap_.end(), later);
        std::function<void()> fn = std::move(heap_.back().fn);
        heap_.pop_back();
        // Someone else keeps the next task's time while this one runs.
        const bool hand_over = !heap_.empty() && !timer_waiting_;
        lock.unlock();
        if (hand_over)
            cv_.notify_one();
        run_guarded(fn);
        // Otherwise fn would be destroyed at the end of the iteration, after lock(), and a
        // captured destructor that calls schedule would block on the mutex_ its own thread holds.
        fn = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
    }
}

bool ThreadPool::join()
{
    if (t_worker)
        return false;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The threads leave workers_, so schedule during the joins sees it empty, and stopping_
        // keeps schedule from starting new workers.
        workers.swap(workers_);
    }
    cv_.notify_all();
    timer_cv_.notify_all();
    for (auto& t : workers)
        t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    if (!heap_.empty())
        start_locked();  // queued while the workers were leaving
    return true;
}

bool ThreadPool::isWorkerThread() const
{
    return t_worker;
}

size_t ThreadPool::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Also counts timed tasks that are not yet due.
    return heap_.size();
}

namespace {
class SystemScheduler final : public Scheduler {
public:
    clock::time_point now() const override { return clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override
    {
        return std::chrono::system_clock::now();
    }
    void schedule(clock::time_point when, std::function<void()> task) override
    {
        ThreadPool::Instance().schedule(when, std::move(task));
    }
};
}  // namespace

std::shared_ptr<Scheduler> Scheduler::system()
{
    static std::shared_ptr<Scheduler>* s = new std::shared_ptr<Scheduler>(std::make_shared<SystemScheduler>());
    return *s;
}

void Processor::enqueue(std::function<void()> task)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(std::move(task));
        // running means a drain task is queued or running. Only the enqueue that sets it posts
        // one, so the tasks of one Processor never run concurrently.
        if (!state_->running) {
            state_->running = true;
            start = true;
        }
    }
    if (start) {
        // The drain task holds its own reference, so the State outlives a Processor that is
        // destroyed before the task runs.
        auto state = state_;
        ThreadPool::Instance().enqueue([state] { drain(state); });
    }
}

void Processor::drain(const std::shared_ptr<State>& state)
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // running is cleared under the same lock as the empty check, so a task pushed
            // afterwards starts a new drain instead of being stranded.
            if (state->queue.empty()) {
                state->running = false;
                return;
            }
            task = std::move(state->queue.front());
            state->queue.pop_front();
        }
        // Runs without the lock, so a task may enqueue onto the same Processor; this same loop
        // then picks that task up.
        run_guarded(task);
    }
}

}  // namespace rtc
