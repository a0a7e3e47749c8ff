#include "core/thread_pool.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

thread_create_fn_t s_create = nullptr;

int create_thread(pthread_t* t, void* (*body)(void*), void* arg)
{
    return (s_create ? s_create : pthread_create)(t, nullptr, body, arg);
}

void* worker(void* p)
{
    auto* pool = static_cast<thread_pool_t*>(p);
    for (;;) {
        pthread_mutex_lock(&pool->queue_lock);
        while (pool->queued == 0) {
            // shutdown is set under pool_lock and the broadcast that follows
            // is made under queue_lock, so this check cannot miss it; the two
            // locks are never held together.
            if (__atomic_load_n(&pool->shutdown, __ATOMIC_ACQUIRE)) {
                pthread_mutex_unlock(&pool->queue_lock);
                pthread_mutex_lock(&pool->pool_lock);
                pool->live--;
                pthread_mutex_unlock(&pool->pool_lock);
                return nullptr;
            }
            pthread_cond_wait(&pool->queue_cond, &pool->queue_lock);
        }
        thread_pool_task_t* task = pool->head;
        pool->head = task->next;
        if (!pool->head)
            pool->tail = nullptr;
        __atomic_sub_fetch(&pool->queued, 1, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&pool->queue_lock);

        task->fn(task->arg);
        delete task;
    }
}

void free_pool(thread_pool_t* pool)
{
    thread_pool_task_t* t = pool->head;
    while (t) {
        thread_pool_task_t* next = t->next;
        delete t;
        t = next;
    }
    pthread_mutex_destroy(&pool->queue_lock);
    pthread_mutex_destroy(&pool->pool_lock);
    pthread_cond_destroy(&pool->queue_cond);
    delete[] pool->threads;
    delete pool;
}

void shutdown_and_join(thread_pool_t* pool)
{
    pthread_mutex_lock(&pool->pool_lock);
    __atomic_store_n(&pool->shutdown, 1, __ATOMIC_RELEASE);
    int started = pool->started;
    pthread_mutex_unlock(&pool->pool_lock);
    pthread_mutex_lock(&pool->queue_lock);
    pthread_cond_broadcast(&pool->queue_cond);
    pthread_mutex_unlock(&pool->queue_lock);
    for (int i = 0; i < started; i++)
        pthread_join(pool->threads[i], nullptr);
}

}  // namespace

void thread_pool_set_creator_for_test(thread_create_fn_t fn) { s_create = fn; }

thread_pool_t* thread_pool_init(int min, int max)
{
    if (min <= 0 || max < min) {
        errno = EINVAL;
        return nullptr;
    }
    auto* pool = new (std::nothrow) thread_pool_t{};
    if (!pool)
        return nullptr;
    pool->threads = new (std::nothrow) pthread_t[max];
    if (!pool->threads) {
        delete pool;
        return nullptr;
    }
    pool->min = min;
    pool->max = max;
    if (pthread_mutex_init(&pool->queue_lock, nullptr) != 0) {
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }
    if (pthread_mutex_init(&pool->pool_lock, nullptr) != 0) {
        pthread_mutex_destroy(&pool->queue_lock);
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }
    if (pthread_cond_init(&pool->queue_cond, nullptr) != 0) {
        pthread_mutex_destroy(&pool->queue_lock);
        pthread_mutex_destroy(&pool->pool_lock);
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }
    for (int i = 0; i < min; i++) {
        pthread_mutex_lock(&pool->pool_lock);
        int rc = create_thread(&pool->threads[pool->started], worker, pool);
        if (rc == 0) {
            pool->started++;
            pool->live++;
        }
        pthread_mutex_unlock(&pool->pool_lock);
        if (rc != 0) {
            shutdown_and_join(pool);
            free_pool(pool);
            return nullptr;
        }
    }
    return pool;
}

int thread_pool_add_task(thread_pool_t* pool, void (*fn)(void*), void* arg)
{
    if (!pool || !fn)
        return -1;
    pthread_mutex_lock(&pool->pool_lock);
    if (__atomic_load_n(&pool->shutdown, __ATOMIC_RELAXED)) {
        pthread_mutex_unlock(&pool->pool_lock);
        return -1;
    }
    int waiting = __atomic_load_n(&pool->queued, __ATOMIC_RELAXED);
    if (waiting > 0 && pool->live < pool->max && pool->started < pool->max) {
        if (create_thread(&pool->threads[pool->started], worker, pool) == 0) {
            pool->started++;
            pool->live++;
        }
    }
    pthread_mutex_unlock(&pool->pool_lock);

    auto* task = new (std::nothrow) thread_pool_task_t{fn, arg, nullptr};
    if (!task)
        return -1;
    pthread_mutex_lock(&pool->queue_lock);
    if (pool->tail)
        pool->tail->next = task;
    else
        pool->head = task;
    pool->tail = task;
    __atomic_add_fetch(&pool->queued, 1, __ATOMIC_RELAXED);
    pthread_cond_signal(&pool->queue_cond);
    pthread_mutex_unlock(&pool->queue_lock);
    return 0;
}

void thread_pool_destroy(thread_pool_t* pool)
{
    if (!pool)
        return;
    pthread_mutex_lock(&pool->pool_lock);
    bool already = __atomic_load_n(&pool->shutdown, __ATOMIC_RELAXED) != 0;
    if (!already)
        __atomic_store_n(&pool->shutdown, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&pool->pool_lock);
    if (already)
        return;
    shutdown_and_join(pool);
    free_pool(pool);
}
