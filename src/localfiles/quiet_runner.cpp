#include "localfiles/quiet_runner.h"

#include "base/os_error.h"
#include "framework/log.h"

#include <system_error>

namespace wl::localfiles {

void QuietRunner::after(std::chrono::milliseconds quiet) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    due_ = std::chrono::steady_clock::now() + quiet;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // Nothing is lost: the job's work waits for the next call, or for whoever stops us.
            fw::log_line("cannot start the idle thread: " + base::os_error_text(e.code().value()));
            due_.reset();
            return;
        }
    }
    wake_.notify_one();
}

void QuietRunner::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        due_.reset();
    }
    wake_.notify_all();
    // Started only under the lock and never after stopping_, so this reads a settled value.
    if (thread_.joinable()) thread_.join();
}

void QuietRunner::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!due_) {
            wake_.wait(lock);
            continue;
        }
        const auto due = *due_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        due_.reset();
        // Unlocked: a call that comes meanwhile sets the next run and does not wait for this one.
        lock.unlock();
        job_();
        lock.lock();
    }
}

}  // namespace wl::localfiles
