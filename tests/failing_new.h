#pragma once
// Included by one file of a test program of its own (its folder's): the operator new below
// stands for every allocation of the program it is linked into.
#include <atomic>
#include <cstddef>
#include <new>
#include <dlfcn.h>

namespace wl::test {

// While not 0, an allocation of exactly this many bytes finds no memory. Every other one goes
// to the operator new this program would have used (the sanitizer's, where it runs).
inline std::atomic<std::size_t> failing_size{0};

inline void* next_new(std::size_t n) {
    using NewFn = void* (*)(std::size_t);
    static const NewFn next = reinterpret_cast<NewFn>(::dlsym(RTLD_NEXT, "_Znwm"));
    return next(n);
}

}  // namespace wl::test

void* operator new(std::size_t n) {
    const std::size_t failing = wl::test::failing_size.load(std::memory_order_relaxed);
    if (failing != 0 && n == failing) throw std::bad_alloc();
    return wl::test::next_new(n);
}
