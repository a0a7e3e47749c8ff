// The seven long-lived worker threads, started in a fixed order at the end
// of start-up.
#pragma once

#include <pthread.h>

#include <atomic>

using thread_body_t = void* (*)(void*);

constexpr int kWorkerThreadCount = 7;

// Index order: watchdog, heartbeat, video supervisor, MQTT connection,
// fast tick, audio play loop, steering smoothing.
// 0 when all seven started, else the 1-based position of the first that
// could not be started (later ones are not started).
int thread_start_init(const thread_body_t bodies[kWorkerThreadCount]);
// Joins the seven in index order (nothing in the program calls it).
void thread_end_close(void);

// Stream-start flag: set to 1 by the heartbeat thread as it starts, read by
// the video supervisor; never reset.
extern std::atomic<int> s_webrtc_index;

// Test hook: replaces pthread_create for thread_start_init (null restores).
using worker_create_fn_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void thread_start_set_creator_for_test(worker_create_fn_t fn);
