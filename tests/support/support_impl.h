/*
 * Implements eventually() as a steady-clock deadline loop with 5 ms sleeps; a last call after the
 * deadline catches a condition that became true during the final sleep.
 */
#pragma once
#include <chrono>
#include <thread>

namespace testsupport {
template <typename F>
bool eventually(F pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}
}  // namespace testsupport
