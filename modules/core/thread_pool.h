// A small worker pool running queued tasks first in first out. Every user
// in this program makes a one-thread pool: a private serial work queue.
//
// A pool can also be bounded: the worker of a subsystem whose requests may
// come in bursts (a second client flooding one message) keeps at most
// `limit` waiting tasks, dropping the oldest waiting one to make room, and
// a request that asks for the same work as the last one waiting rides on it.
#pragma once

#include <pthread.h>

#include <mutex>

struct thread_pool_task_t {
    void (*fn)(void*);
    void* arg;
    thread_pool_task_t* next;
    void (*drop)(void*);  // frees arg of a task dropped unrun; may be null
};

struct thread_pool_t {
    pthread_t* threads;   // max entries, started in order
    int min;
    int max;
    int live;             // started and not yet exited
    int reserved;
    thread_pool_task_t* head;
    thread_pool_task_t* tail;
    int queued;
    pthread_mutex_t queue_lock;
    pthread_cond_t queue_cond;
    int shutdown;
    pthread_mutex_t pool_lock;
    int started;          // workers ever started (destroy joins this many)
    int limit;            // waiting tasks kept by the bounded adds; 0 unbounded
    int dropping;         // a drop happened since the queue was last empty
};

// 0 < min <= max, else errno EINVAL and null.
thread_pool_t* thread_pool_init(int min, int max);
// 0 queued; -1 null pool or function, shutting down, or no memory.
int thread_pool_add_task(thread_pool_t* pool, void (*fn)(void*), void* arg);
// Runs what is queued, joins the workers, frees the pool. Never call it
// from one of the pool's own tasks.
void thread_pool_destroy(thread_pool_t* pool);

// Results of the bounded adds.
enum thread_pool_add_t {
    THREAD_POOL_QUEUED = 0,
    // queued; the oldest waiting task was dropped to make room, the first
    // drop since the queue was last empty (the caller warns once a burst)
    THREAD_POOL_DROPPED_FIRST = 1,
    THREAD_POOL_DROPPED_AGAIN = 2,  // the same, later in the same burst
    THREAD_POOL_COALESCED = 3,      // the same work already waits: not queued
    THREAD_POOL_FAILED = -1,        // as thread_pool_add_task's -1 (drop(arg) was called)
};
// Waiting tasks the bounded adds keep (limit > 0); 0 unbounded.
void thread_pool_set_limit(thread_pool_t* pool, int limit);
// Queues fn(arg) within the limit. A task dropped unrun, or this one when it
// cannot be queued, has drop(arg) called (when drop is not null).
int thread_pool_add_bounded(thread_pool_t* pool, void (*fn)(void*), void* arg, void (*drop)(void*));
// As thread_pool_add_bounded, but when the last waiting task (queued, not
// yet started) has the same fn and arg nothing is queued: that one answers
// for both. One that waits with other work queued behind it does not.
int thread_pool_add_once(thread_pool_t* pool, void (*fn)(void*), void* arg);
// Drops every waiting task (their drop functions are called); what runs
// goes on. Adds still work afterwards.
void thread_pool_discard(thread_pool_t* pool);

// Test hook: replaces pthread_create for the pool's workers (null restores).
using thread_create_fn_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void thread_pool_set_creator_for_test(thread_create_fn_t fn);

// A subsystem's bounded worker: one one-thread pool, started on first use,
// keeping at most `limit` waiting requests. A burst past the limit drops
// the oldest waiting ones with one warning naming the worker.
class bounded_worker_t {
public:
    bounded_worker_t(const char* name, int limit) : name_(name), limit_(limit) {}
    bounded_worker_t(const bounded_worker_t&) = delete;
    bounded_worker_t& operator=(const bounded_worker_t&) = delete;

    // 0 queued (maybe after dropping the oldest), 1 the same work already
    // waits, -1 not queued (drop(arg) was called).
    int post(void (*fn)(void*), void* arg, void (*drop)(void*) = nullptr);
    int post_once(void (*fn)(void*), void* arg);
    // Waits until what was queued before the call has run (not during a stop).
    void drain();
    // Drops what waits, lets what runs finish and joins the thread; a later
    // post starts a new one. Never from the worker's own task.
    void stop();

private:
    thread_pool_t* pool();
    int result(int rc);
    const char* name_;
    int limit_;
    std::mutex mu_;
    thread_pool_t* pool_ = nullptr;
};
