// The native sender's live records: the tokens that the library's
// callbacks carry as their user pointer, and the count of the callbacks
// running on a record. Below rtc_client.cpp and rtc_media.cpp, whose
// callbacks both look a record up here.
#include "video/native/rtc_sender.h"

#include <unordered_map>

namespace {

// Records by token. Lock order: this, then a record's callbacks_lock.
struct live_records {
    std::mutex mu;
    uintptr_t last = 0;
    std::unordered_map<uintptr_t, rtc_client*> by_token;
};

live_records& live()
{
    static live_records* r = new live_records();  // callbacks may run at exit
    return *r;
}

}  // namespace

void rtc_records_add(rtc_client* c)
{
    std::lock_guard<std::mutex> lk(live().mu);
    c->token = ++live().last;
    live().by_token.emplace(c->token, c);
}

void rtc_records_forget(rtc_client* c)
{
    std::lock_guard<std::mutex> lk(live().mu);
    live().by_token.erase(c->token);
}

void* rtc_client_token(const rtc_client* c) { return reinterpret_cast<void*>(c->token); }

rtc_callback_guard::rtc_callback_guard(void* token) : c(nullptr)
{
    std::lock_guard<std::mutex> lk(live().mu);
    auto it = live().by_token.find(reinterpret_cast<uintptr_t>(token));
    if (it == live().by_token.end())
        return;
    c = it->second;
    std::lock_guard<std::mutex> count(c->callbacks_lock);
    ++c->callbacks;
}

rtc_callback_guard::~rtc_callback_guard()
{
    if (!c)
        return;
    // Woken under the lock: the stop cannot free the record between the
    // count reaching 0 and the wake.
    std::lock_guard<std::mutex> lk(c->callbacks_lock);
    if (--c->callbacks == 0)
        c->callbacks_idle.notify_all();
}
