#include "support/glib_call.h"

#include <future>
#include <mutex>

namespace testsupport {

namespace {

std::mutex s_handoff;

struct call_t {
    const std::function<void()>* fn;
    std::promise<void> done;
};

gboolean run_call(gpointer p)
{
    {
        std::lock_guard<std::mutex> lk(s_handoff);  // after the caller's release below
    }
    auto* c = static_cast<call_t*>(p);
    (*c->fn)();
    c->done.set_value();
    return G_SOURCE_REMOVE;
}

}  // namespace

void run_on_context(GMainContext* ctx, const std::function<void()>& fn)
{
    call_t call{&fn, {}};
    std::future<void> done = call.done.get_future();
    // The source GLib makes for the call is ours too: it is made and
    // attached before the hand-over lock is let go, so the loop thread's
    // free of it (and of what attaching it made) comes after, as
    // ThreadSanitizer sees it. An idle source is never run by the attach
    // itself, so run_call cannot wait for this thread's lock.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, run_call, &call, nullptr);
    {
        std::lock_guard<std::mutex> lk(s_handoff);  // everything written so far, the call included
        g_source_attach(src, ctx);
    }
    g_source_unref(src);
    done.wait();
}

}  // namespace testsupport
