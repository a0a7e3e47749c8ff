// A small worker pool running queued tasks first in first out. Every user
// in this program makes a one-thread pool: a private serial work queue.
#pragma once

#include <pthread.h>

struct thread_pool_task_t {
    void (*fn)(void*);
    void* arg;
    thread_pool_task_t* next;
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
};

// 0 < min <= max, else errno EINVAL and null.
thread_pool_t* thread_pool_init(int min, int max);
// 0 queued; -1 null pool or function, shutting down, or no memory.
int thread_pool_add_task(thread_pool_t* pool, void (*fn)(void*), void* arg);
// Runs what is queued, joins the workers, frees the pool. Never call it
// from one of the pool's own tasks.
void thread_pool_destroy(thread_pool_t* pool);

// Test hook: replaces pthread_create for the pool's workers (null restores).
using thread_create_fn_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void thread_pool_set_creator_for_test(thread_create_fn_t fn);
