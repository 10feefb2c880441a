#pragma once
// The main thread runs the GLib main loop; all window work happens there. Other threads
// hand work over as closures.
#include <functional>

namespace fw {

// Records the calling thread as the main thread. Called once by the application before the
// loop starts; tests that drive the loop themselves call it too.
void set_main_thread();
bool is_main_thread();

// Queues f to run on the main loop (the default GLib main context). Closures posted from one
// thread run in the order they were posted. Safe from any thread, also from the main thread
// itself (the closure then runs on a later loop iteration, never inside this call).
void run_on_main_thread(std::function<void()> f);

// Runs f on the main thread and waits for it; runs f at once when called there.
void run_on_main_thread_sync(const std::function<void()>& f);

}  // namespace fw
