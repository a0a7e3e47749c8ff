/*
 * Routes SIGTERM and SIGINT to one detached thread. signal_stop_block masks both, so threads
 * created later inherit the mask, and signal_stop_start stores the callback and starts the waiting
 * thread. That thread runs the callback, then re-raises the signal under its default action.
 */
#include "core/signal_stop.h"

#include <pthread.h>
#include <signal.h>

#include "logger/logger.h"

namespace {

void (*s_stop)(int) = nullptr;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void* signal_thread(void*)
{
    sigset_t set = stop_signals();
    int sig = 0;
    // sigwait returns nonzero only on error, so it retries until a signal arrives.
    while (sigwait(&set, &sig) != 0) {
    }
    my_zlog_notice("signal %d: stopping the device before exit", sig);
    if (s_stop)
        s_stop(sig);
    // Die of the signal itself, as without this thread.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    return nullptr;
}

}  // namespace

void signal_stop_block(void)
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int signal_stop_start(void (*stop)(int sig))
{
    s_stop = stop;
    pthread_t t;
    if (pthread_create(&t, nullptr, signal_thread, nullptr) != 0)
        return -1;
    pthread_detach(t);
    return 0;
}
