// Waiting in tests for a condition that another thread or process brings about, with a bound that
// only ends a test that would otherwise hang: the condition, never the clock, orders the events.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace waiting {

// A bound that a loaded machine stays far below.
inline constexpr std::chrono::seconds GENEROUS{300};

// Waits until ready() holds, looking again every few milliseconds; false once `bound` has passed.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds bound = GENEROUS) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace waiting
