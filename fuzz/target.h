#pragma once
// A fuzz target is a function over one input that checks a property of a reader: it returns
// normally when the property holds and ends the process through WL_FUZZ_CHECK when not. The
// same targets are linked one per libFuzzer program and all together in the corpus replay
// test, so each registers itself under its name.
#include <string_view>

namespace wl::fuzz {

using Target = void (*)(std::string_view input);

bool register_target(const char* name, Target target);

// Prints what failed (and the replayed file, if any) and aborts, which libFuzzer reports as
// a finding and the replay test as a failure.
[[noreturn]] void property_failed(const char* what, const char* file, int line);

}  // namespace wl::fuzz

#define WL_FUZZ_TARGET(name)                                                                            \
    static void wl_fuzz_##name(std::string_view input);                                                 \
    [[maybe_unused]] static const bool wl_fuzz_registered_##name =                                      \
        ::wl::fuzz::register_target(#name, wl_fuzz_##name);                                             \
    static void wl_fuzz_##name(std::string_view input)

#define WL_FUZZ_CHECK(cond)                                                        \
    do {                                                                           \
        if (!(cond)) ::wl::fuzz::property_failed(#cond, __FILE__, __LINE__);       \
    } while (0)
