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
    {
        std::lock_guard<std::mutex> lk(s_handoff);  // everything written so far, the call included
    }
    g_main_context_invoke(ctx, run_call, &call);
    done.wait();
}

}  // namespace testsupport
