// The library's worker threads: tasks run as soon as possible or at a
// steady-clock time. Peer connections deliver their callbacks through a
// Processor (one at a time, in order); timed handlers (pacer, sender
// reports) reach the pool through a Scheduler so tests can drive a fake
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <condition_variable>

namespace rtc {

class ThreadPool {
public:
    using clock = std::chrono::steady_clock;

    // One pool per process, started on first use and never destroyed, so
    // that tasks still queued at exit find their globals alive.
    static ThreadPool& Instance();

    void enqueue(std::function<void()> task);
    void schedule(clock::time_point when, std::function<void()> task);

    // Stops the workers: tasks already due still run, later ones are
    // dropped. The next enqueue starts new workers. Refused (false) on a
    // worker thread.
    bool join();
    bool isWorkerThread() const;
    size_t pending() const;

private:
    ThreadPool() = default;
    void run();
    void start_locked();

    struct Task {
        clock::time_point when;
        uint64_t seq;
        std::function<void()> fn;
    };
    static bool later(const Task& a, const Task& b);

    mutable std::mutex mutex_;
    std::condition_variable cv_;        // idle workers: work is due
    std::condition_variable timer_cv_;  // the one worker that waits for the earliest task
    bool timer_waiting_ = false;
    std::vector<Task> heap_;
    std::vector<std::thread> workers_;
    uint64_t seq_ = 0;
    bool stopping_ = false;
};

// Time source and timer of the time-driven handlers.
class Scheduler {
public:
    using clock = std::chrono::steady_clock;
    virtual ~Scheduler() = default;
    virtual clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Runs `task` on a worker thread once `when` has come.
    virtual void schedule(clock::time_point when, std::function<void()> task) = 0;

    // The steady and system clocks with the worker pool.
    static std::shared_ptr<Scheduler> system();
};

// Runs its tasks one at a time, in the order given, on the pool.
class Processor {
public:
    void enqueue(std::function<void()> task);

private:
    struct State {
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        bool running = false;
    };
    static void drain(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rtc
