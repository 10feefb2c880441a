/*
 * Carries closures to the default GLib main context: each becomes a heap copy owned by an idle
 * source, which runs it once and then deletes it, and the sync form blocks until its closure has
 * finished. set_main_thread() has to come first; until then is_main_thread() is false everywhere,
 * and a sync call made on the loop's thread would wait for itself.
 */
#include "framework/main_thread.h"

#include <glib.h>

#include "framework/log.h"

#include <atomic>
#include <condition_variable>
#include <string>
#include <mutex>
#include <thread>

namespace fw {
namespace {
std::atomic<std::thread::id> g_main_id{};

// Exceptions end here as a log line, since they must not unwind through GLib's C frames.
gboolean run_posted(gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    try {
        (*f)();
    } catch (const std::exception& e) {
        log_line(std::string("main-thread task failed: ") + e.what());
    } catch (...) {
        log_line("main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void set_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void run_on_main_thread(std::function<void()> f) {
    // An idle source on the default context keeps posting order: GLib dispatches sources of
    // equal priority in the order they were attached.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(f)), free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void run_on_main_thread_sync(const std::function<void()>& f) {
    if (is_main_thread()) {
        f();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    run_on_main_thread([&] {
        try {
            f();
        } catch (...) {
        }
        std::lock_guard lock(m);
        done = true;
        // Notified with m still held, so the waiter cannot return and destroy cv during this call.
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

}  // namespace fw
