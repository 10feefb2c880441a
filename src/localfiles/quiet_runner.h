#pragma once
// Runs one job once a stream of calls has paused: each call moves the time on, so a burst of
// changes costs one run after its last. One thread, started at the first call and joined
// when the runner stops; it sleeps on a deadline, never polls.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace wl::localfiles {

class QuietRunner {
public:
    explicit QuietRunner(std::function<void()> job) : job_(std::move(job)) {}
    ~QuietRunner() { stop(); }
    QuietRunner(const QuietRunner&) = delete;
    QuietRunner& operator=(const QuietRunner&) = delete;

    // The job runs once `quiet` has passed without another call. Never waits on the job: a
    // caller may hold a lock that the job takes.
    void after(std::chrono::milliseconds quiet);
    // Waits for a job under way and runs no other; later calls are ignored.
    void stop();

private:
    void run();

    std::function<void()> job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace wl::localfiles
