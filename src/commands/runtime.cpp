/*
 * Runs posted tasks on two sets of threads, the workers that drive io_ and the blocking pool; each
 * task is wrapped so that an exception is logged instead of ending its thread.
 */
#include "commands/runtime.h"

#include "framework/log.h"

#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace wl {

namespace {

std::size_t worker_threads(std::size_t asked) {
    if (asked) return asked;
    // hardware_concurrency() may return 0 when the count is unknown, and the floor of 2 covers
    // that too.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

void run_logged(Runtime::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        fw::log_line(std::string("task failed: ") + e.what());
    } catch (...) {
        fw::log_line("task failed");
    }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking ? blocking : 4) {
    std::size_t n = worker_threads(workers);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    // Stopped only after the workers are joined, because a running worker task may be waiting for
    // a future that this pool completes.
    blocking_.stop();
    blocking_.join();
}

void Runtime::spawn(Task task) {
    asio::post(io_, [task = std::move(task)]() mutable { run_logged(task); });
}

void Runtime::spawn_blocking(Task task) {
    asio::post(blocking_, [task = std::move(task)]() mutable { run_logged(task); });
}

}  // namespace wl
