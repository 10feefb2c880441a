#pragma once
// The clocks, the memory figure and the run's folder that the benchmarks read the same way.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace wl::bench {

inline double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of `runs`: the others carry the machine's noise, not the code's cost.
inline double best_of(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(f));
    return best;
}

// The most this process has held resident so far, in KiB.
inline long peak_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// What process `pid` holds resident now, in KiB; 0 when it cannot be read.
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// NAME-PID below $TMPDIR (or /tmp), so that two runs never share their files.
inline std::filesystem::path run_folder(std::string_view name) {
    return std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
           (std::string(name) + "-" + std::to_string(::getpid()));
}

}  // namespace wl::bench
