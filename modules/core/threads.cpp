/*
 * Starts the fixed set of long-lived threads from a table of bodies and records how many started,
 * so that thread_end_close joins only those.
 */
#include "core/threads.h"

#include "logger/logger.h"

std::atomic<int> s_webrtc_index{0};

namespace {
pthread_t s_thread[kWorkerThreadCount];
int s_started = 0;
worker_create_fn_t s_create = nullptr;
}  // namespace

void thread_start_set_creator_for_test(worker_create_fn_t fn) { s_create = fn; }

int thread_start_init(const thread_body_t bodies[kWorkerThreadCount])
{
    auto create = s_create ? s_create : pthread_create;
    for (int i = 0; i < kWorkerThreadCount; i++) {
        if (create(&s_thread[i], nullptr, bodies[i], nullptr) != 0) {
            my_zlog_error("创建线程 %d 失败", i);
            // For example, if index 2 fails, this returns 3; threads 0 and 1 keep running and
            // s_started is 2.
            return i + 1;
        }
        s_started = i + 1;
    }
    return 0;
}

void thread_end_close(void)
{
    for (int i = 0; i < s_started; i++)
        pthread_join(s_thread[i], nullptr);
    s_started = 0;
}
