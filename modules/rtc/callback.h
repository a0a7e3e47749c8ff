// A callback slot that may be set, reset and called from any thread; the
// call runs outside the slot's lock.
#pragma once

#include <functional>
#include <mutex>

namespace rtc {

template <typename... Args>
class synchronized_callback {
public:
    void set(std::function<void(Args...)> fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = std::move(fn);
    }
    void reset() { set(nullptr); }
    bool call(Args... args) const
    {
        std::function<void(Args...)> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn = fn_;
        }
        if (!fn)
            return false;
        fn(std::move(args)...);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::function<void(Args...)> fn_;
};

}  // namespace rtc
