#pragma once
// A value behind its own lock. When an exception leaves a locked section the value may be
// half-changed, so the guard is marked broken for good: later callers get an error instead
// of a value nobody can trust, and can fall back ("busy", defaults).
#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace fw {

struct BrokenLock {
    std::string what;
};

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs f(T&) under the lock. Returns f's result, or BrokenLock if the guard was broken
    // before or f threw (the exception is swallowed here: it breaks the guard instead).
    template <class F>
    auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, BrokenLock> {
        std::unique_lock lock(mutex_);
        return locked(std::forward<F>(f));
    }

    // Like with(), but never waits: a lock held elsewhere gives BrokenLock{"held"}.
    template <class F>
    auto try_with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, BrokenLock> {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::unexpected(BrokenLock{"held"});
        return locked(std::forward<F>(f));
    }

    bool broken() const { return broken_.load(); }

    // For a caller that decides on its own that the value can no longer be trusted
    // (a change that stopped half-way without an exception).
    void mark_broken() { broken_.store(true); }

private:
    template <class F>
    auto locked(F&& f) -> std::expected<std::invoke_result_t<F, T&>, BrokenLock> {
        using R = std::invoke_result_t<F, T&>;
        if (broken_.load(std::memory_order_relaxed)) return std::unexpected(BrokenLock{"broken"});
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<F>(f)(value_);
                return {};
            } else {
                return std::forward<F>(f)(value_);
            }
        } catch (const std::exception& e) {
            broken_.store(true);
            return std::unexpected(BrokenLock{e.what()});
        } catch (...) {
            broken_.store(true);
            return std::unexpected(BrokenLock{"unknown exception"});
        }
    }

    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_{};
};

}  // namespace fw
