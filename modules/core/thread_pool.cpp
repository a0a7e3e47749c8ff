/*
 * Runs queued tasks on pthread workers in first-in-first-out order. Adds put a heap task at the
 * queue's tail under queue_lock and signal one worker, which pops the head, unlocks, runs the task
 * and deletes it. pool_lock guards the worker counts and the shutdown flag; admit runs under it
 * before each add and may start one more worker. Destroy sets shutdown, wakes every worker and
 * joins them, and a worker leaves only when it finds the queue empty. bounded_worker_t wraps a
 * one-thread pool made on first use under its own mutex, and turns the bounded add results into 0,
 * 1 or -1.
 */
#include "core/thread_pool.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <new>

#include "logger/logger.h"

namespace {

// Null means pthread_create; only the test hook sets it.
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
        // queued is atomic because admit reads it under pool_lock alone; here queue_lock is held.
        while (pool->queued == 0) {
            // shutdown is set under pool_lock and the broadcast that follows
            // is made under queue_lock, so this check cannot miss it; the two
            // locks are never held together.
            if (__atomic_load_n(&pool->shutdown, __ATOMIC_ACQUIRE)) {
                pthread_mutex_unlock(&pool->queue_lock);
                pthread_mutex_lock(&pool->pool_lock);
                // live is what admit compares with max; it drops only as a worker exits.
                pool->live--;
                pthread_mutex_unlock(&pool->pool_lock);
                return nullptr;
            }
            pthread_cond_wait(&pool->queue_cond, &pool->queue_lock);
        }
        // head is not null here: under queue_lock, queued always equals the number of listed
        // tasks.
        thread_pool_task_t* task = pool->head;
        pool->head = task->next;
        if (!pool->head) {
            pool->tail = nullptr;
            // An empty queue ends a burst, so the next drop reports THREAD_POOL_DROPPED_FIRST
            // again.
            pool->dropping = 0;
        }
        __atomic_sub_fetch(&pool->queued, 1, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&pool->queue_lock);

        // Runs with no lock held, so a task may add to its own pool.
        task->fn(task->arg);
        delete task;
    }
}

// Frees a list of tasks that will not run, with their arguments.
void drop_tasks(thread_pool_task_t* t)
{
    // drop is null for tasks from thread_pool_add_task and thread_pool_add_once, so their args are
    // left alone.
    while (t) {
        thread_pool_task_t* next = t->next;
        if (t->drop)
            t->drop(t->arg);
        delete t;
        t = next;
    }
}

void free_pool(thread_pool_t* pool)
{
    drop_tasks(pool->head);
    pthread_mutex_destroy(&pool->queue_lock);
    pthread_mutex_destroy(&pool->pool_lock);
    pthread_cond_destroy(&pool->queue_cond);
    delete[] pool->threads;
    delete pool;
}

// started is read under pool_lock after shutdown is set, and admit checks shutdown under that
// lock, so no worker can start after this read and be left unjoined. The broadcast under
// queue_lock reaches a worker that is between its check and its wait.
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
    // For example, min 0, or min 3 with max 2, fails with EINVAL; an allocation or init failure
    // returns null without setting errno here.
    if (min <= 0 || max < min) {
        errno = EINVAL;
        return nullptr;
    }
    // Value-initialised: counts, flags, list pointers and limit start at zero.
    auto* pool = new (std::nothrow) thread_pool_t{};
    if (!pool)
        return nullptr;
    // Sized for max, so every worker admit may start has a slot.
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
    // On the first failed creation, the workers already started are shut down and joined before
    // the pool is freed.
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

namespace {

// Under pool_lock: -1 shutting down; else grows the pool by one worker
// when tasks wait and it may.
int admit(thread_pool_t* pool)
{
    if (__atomic_load_n(&pool->shutdown, __ATOMIC_RELAXED))
        return -1;
    int waiting = __atomic_load_n(&pool->queued, __ATOMIC_RELAXED);
    // The task being added is not yet counted, so an idle pool grows only when earlier tasks still
    // wait. For example, with min 1 and max 4 and one task waiting, the next add starts a second
    // worker. A failed creation is ignored and the add goes on.
    if (waiting > 0 && pool->live < pool->max && pool->started < pool->max) {
        if (create_thread(&pool->threads[pool->started], worker, pool) == 0) {
            pool->started++;
            pool->live++;
        }
    }
    return 0;
}

// Puts task at the end of the queue and wakes a worker (queue_lock held).
static void append_locked(thread_pool_t* pool, thread_pool_task_t* task)
{
    if (pool->tail)
        pool->tail->next = task;
    else
        pool->head = task;
    pool->tail = task;
    __atomic_add_fetch(&pool->queued, 1, __ATOMIC_RELAXED);
    // One task wakes one worker.
    pthread_cond_signal(&pool->queue_cond);
}

int add_bounded(thread_pool_t* pool, void (*fn)(void*), void* arg, void (*drop)(void*), bool once)
{
    // On failure drop(arg) is called, so the caller never keeps the arg.
    auto fail = [&] {
        if (drop)
            drop(arg);
        return static_cast<int>(THREAD_POOL_FAILED);
    };
    if (!pool || !fn)
        return fail();
    pthread_mutex_lock(&pool->pool_lock);
    int rc = admit(pool);
    pthread_mutex_unlock(&pool->pool_lock);
    if (rc != 0)
        return fail();

    // The task keeps drop so that a later drop or discard frees its arg.
    auto* task = new (std::nothrow) thread_pool_task_t{fn, arg, nullptr, drop};
    if (!task)
        return fail();
    thread_pool_task_t* dropped = nullptr;
    int result = THREAD_POOL_QUEUED;
    pthread_mutex_lock(&pool->queue_lock);
    // Only the last waiting task can answer for this one: past other work
    // waiting between them, it would run ahead of what was asked before it.
    if (once && pool->tail && pool->tail->fn == fn && pool->tail->arg == arg) {
        pthread_mutex_unlock(&pool->queue_lock);
        delete task;
        return THREAD_POOL_COALESCED;
    }
    // The check comes before the append, so at most limit tasks wait afterwards. For example, with
    // limit 3 and 3 waiting, the head is dropped and the new task appended, leaving 3.
    if (pool->limit > 0 && pool->queued >= pool->limit && pool->head) {
        dropped = pool->head;
        pool->head = dropped->next;
        if (!pool->head)
            pool->tail = nullptr;
        dropped->next = nullptr;
        __atomic_sub_fetch(&pool->queued, 1, __ATOMIC_RELAXED);
        // dropping stays set until a worker empties the queue or a discard runs.
        result = pool->dropping ? THREAD_POOL_DROPPED_AGAIN : THREAD_POOL_DROPPED_FIRST;
        pool->dropping = 1;
    }
    append_locked(pool, task);
    pthread_mutex_unlock(&pool->queue_lock);
    // Drop functions run after queue_lock is released.
    drop_tasks(dropped);
    return result;
}

}  // namespace

void thread_pool_set_limit(thread_pool_t* pool, int limit)
{
    if (!pool)
        return;
    pthread_mutex_lock(&pool->queue_lock);
    // A negative limit means unbounded. Tasks already waiting past a lowered limit stay queued.
    pool->limit = limit > 0 ? limit : 0;
    pthread_mutex_unlock(&pool->queue_lock);
}

int thread_pool_add_bounded(thread_pool_t* pool, void (*fn)(void*), void* arg, void (*drop)(void*))
{
    return add_bounded(pool, fn, arg, drop, false);
}

int thread_pool_add_once(thread_pool_t* pool, void (*fn)(void*), void* arg)
{
    return add_bounded(pool, fn, arg, nullptr, true);
}

void thread_pool_discard(thread_pool_t* pool)
{
    if (!pool)
        return;
    pthread_mutex_lock(&pool->queue_lock);
    // The list is detached under the lock and freed outside it.
    thread_pool_task_t* waiting = pool->head;
    pool->head = pool->tail = nullptr;
    __atomic_store_n(&pool->queued, 0, __ATOMIC_RELAXED);
    pool->dropping = 0;
    pthread_mutex_unlock(&pool->queue_lock);
    drop_tasks(waiting);
}

// Ignores the limit and never coalesces. With no drop, a failed add leaves arg with the caller.
int thread_pool_add_task(thread_pool_t* pool, void (*fn)(void*), void* arg)
{
    if (!pool || !fn)
        return -1;
    pthread_mutex_lock(&pool->pool_lock);
    int rc = admit(pool);
    pthread_mutex_unlock(&pool->pool_lock);
    if (rc != 0)
        return -1;

    auto* task = new (std::nothrow) thread_pool_task_t{fn, arg, nullptr, nullptr};
    if (!task)
        return -1;
    pthread_mutex_lock(&pool->queue_lock);
    append_locked(pool, task);
    pthread_mutex_unlock(&pool->queue_lock);
    return 0;
}

void thread_pool_destroy(thread_pool_t* pool)
{
    if (!pool)
        return;
    pthread_mutex_lock(&pool->pool_lock);
    // Only the call that finds shutdown unset joins and frees; a call that finds it set returns at
    // once.
    bool already = __atomic_load_n(&pool->shutdown, __ATOMIC_RELAXED) != 0;
    if (!already)
        __atomic_store_n(&pool->shutdown, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&pool->pool_lock);
    if (already)
        return;
    shutdown_and_join(pool);
    free_pool(pool);
}

// mu_ held.
thread_pool_t* bounded_worker_t::pool()
{
    // Made lazily. After a stop pool_ is null, so the next post makes a fresh pool, and the limit
    // is set before any task can be added.
    if (!pool_) {
        pool_ = thread_pool_init(1, 1);
        if (!pool_) {
            my_zlog_error("%s worker: thread_pool_init failed", name_);
            return nullptr;
        }
        thread_pool_set_limit(pool_, limit_);
    }
    return pool_;
}

int bounded_worker_t::result(int rc)
{
    switch (rc) {
    case THREAD_POOL_DROPPED_FIRST:
        my_zlog_warn("%s worker: more than %d requests waiting, the oldest are dropped", name_, limit_);
        return 0;
    case THREAD_POOL_QUEUED:
    case THREAD_POOL_DROPPED_AGAIN:
        return 0;
    case THREAD_POOL_COALESCED:
        return 1;
    // Covers THREAD_POOL_FAILED and any other value.
    default:
        my_zlog_error("%s worker: request not queued", name_);
        return -1;
    }
}

int bounded_worker_t::post(void (*fn)(void*), void* arg, void (*drop)(void*))
{
    int rc;
    {
        // held while queuing, so a stop never frees the pool under an add
        std::lock_guard<std::mutex> lock(mu_);
        thread_pool_t* p = pool();
        if (!p) {
            // The arg is not leaked when no pool can be made.
            if (drop)
                drop(arg);
            return -1;
        }
        rc = thread_pool_add_bounded(p, fn, arg, drop);
    }
    return result(rc);
}

int bounded_worker_t::post_once(void (*fn)(void*), void* arg)
{
    int rc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        thread_pool_t* p = pool();
        // post_once has no drop, so on -1 the arg stays with the caller.
        if (!p)
            return -1;
        rc = thread_pool_add_once(p, fn, arg);
    }
    return result(rc);
}

void bounded_worker_t::drain()
{
    struct waiter_t {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } w;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // unbounded: the marker itself is never dropped
        if (!pool_ || thread_pool_add_task(pool_, [](void* a) {
                auto* w = static_cast<waiter_t*>(a);
                std::lock_guard<std::mutex> lock(w->mu);
                w->done = true;
                w->cv.notify_all();
            }, &w) != 0)
            return;
    }
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait(lock, [&] { return w.done; });
}

void bounded_worker_t::stop()
{
    thread_pool_t* p;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // pool_ is cleared under mu_ and the pool is torn down outside it, so a running task that
        // posts to this worker is not blocked on mu_ while the join waits for that task.
        p = pool_;
        pool_ = nullptr;
    }
    // Discarding first means waiting tasks are dropped through their drop functions, not run by
    // the destroy. Both calls return at once on a null pool.
    thread_pool_discard(p);
    thread_pool_destroy(p);
}
