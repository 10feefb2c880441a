#pragma once
// The application's async runtime: a few worker threads that run tasks (page commands that
// wait, network work) and a separate pool for work that blocks a thread (file dialogs, large
// file operations), so a blocking call never starves the tasks. One runtime lives as long as
// the application; destroying it stops both pools and joins every thread.
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/executor_work_guard.hpp>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace wl {

class Runtime {
public:
    using Task = std::move_only_function<void()>;

    // workers 0 takes the machine's thread count (at least 2); blocking 0 takes 4.
    explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops taking work, drops tasks not yet started (their captures are released, so a
    // command's responder answers that the call was dropped) and joins every thread; a task
    // that is running is waited for.
    ~Runtime();

    // Starts a task on a worker thread and returns at once. No handle is kept: the task owns
    // what it captured. An exception leaving the task is logged, never propagated.
    void spawn(Task task);
    // Runs work on the blocking pool.
    void spawn_blocking(Task task);

    // Runs f on the blocking pool; the future carries its result (or its exception).
    template <class F>
    auto blocking(F f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        std::promise<R> promise;
        auto future = promise.get_future();
        spawn_blocking([f = std::move(f), promise = std::move(promise)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise.set_value();
                } else {
                    promise.set_value(f());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future;
    }

    // For timers, sockets and coroutines (asio::co_spawn) that want the workers' executor.
    asio::io_context& io() { return io_; }
    std::size_t worker_count() const { return workers_.size(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
    asio::thread_pool blocking_;
};

}  // namespace wl
