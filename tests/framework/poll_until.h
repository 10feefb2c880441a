#pragma once
// The main loop run until a condition holds, for the gui tests that wait on a dialog or on
// the display server. The loop is polled rather than blocked in, so the deadline is looked
// at even when no source of the loop fires.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace fwtest {

// False when the condition still does not hold after a generous 10 s.
inline bool poll_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace fwtest
