#pragma once
// The clocks, the memory figure, the run's folder and the writing of a download that the
// benchmarks do the same way.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Times of the two sides of a comparison, run in alternated pairs (a then b, b then a, ...):
// the first of a pair finds the machine as the last one left it (caches, writeback, the
// server's threads), so a drift of the machine's state falls on both alike.
struct Pairs {
    std::vector<double> a, b;
    double median_a() const { return median_of(a); }
    double median_b() const { return median_of(b); }
    // The median of the pairs' own time ratios a / b, and their lowest and highest.
    double ratio() const { return median_of(ratios()); }
    double lowest_ratio() const { auto r = ratios(); return r.empty() ? 0 : *std::min_element(r.begin(), r.end()); }
    double highest_ratio() const { auto r = ratios(); return r.empty() ? 0 : *std::max_element(r.begin(), r.end()); }
    std::vector<double> ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
        return r;
    }
    // Per pair b / a: the speed of a against b, 1 even and more better for a.
    std::vector<double> speeds() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] > 0 ? b[i] / a[i] : 0);
        return r;
    }
};

// Each side does its own untimed preparation and returns the seconds of what it times; a
// negative figure means it failed, which ends the run.
inline bool run_pairs(int pairs, const std::function<double()>& a, const std::function<double()>& b, Pairs& out) {
    for (int i = 0; i < pairs; ++i) {
        double x = 0, y = 0;
        if (i % 2 == 0) {
            x = a();
            y = x < 0 ? -1 : b();
        } else {
            y = b();
            x = y < 0 ? -1 : a();
        }
        if (x < 0 || y < 0) return false;
        out.a.push_back(x);
        out.b.push_back(y);
    }
    return true;
}

inline Pairs alternated_pairs(int pairs, const std::function<void()>& a, const std::function<void()>& b) {
    Pairs p;
    run_pairs(pairs, [&] { return seconds_of(a); }, [&] { return seconds_of(b); }, p);
    return p;
}

// "0.412 s   baseline: 0.330 s   ratio 1.25 (7 pairs, 1.18-1.31)": the medians of both sides
// and of the pairs' time ratios, with the lowest and highest ratio as the spread.
inline std::string pairs_text(const Pairs& p, std::string_view baseline) {
    char out[256];
    std::snprintf(out, sizeof out, "%9.4f s   %s %9.4f s   ratio %.2f (%zu pairs, %.2f-%.2f)", p.median_a(),
                  std::string(baseline).c_str(), p.median_b(), p.ratio(), p.a.size(), p.lowest_ratio(),
                  p.highest_ratio());
    return out;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread spread_of(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {median_of(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

//   upload 1024 MiB: 1.62 s [1.58-1.71]   curl, same requests: 1.55 s [1.50-1.60]   ratio 0.96 [0.92-0.99]
// where the ratio is the speed of a against b.
inline void print_pairs(const std::string& what, const std::string& baseline, const Pairs& p,
                        const std::string& goal = {}) {
    const Spread x = spread_of(p.a), y = spread_of(p.b), r = spread_of(p.speeds());
    std::printf("%s: %.3f s [%.3f-%.3f]   %s: %.3f s [%.3f-%.3f]   ratio %.2f [%.2f-%.2f] (%zu pairs)%s\n",
                what.c_str(), x.median, x.low, x.high, baseline.c_str(), y.median, y.low, y.high, r.median, r.low,
                r.high, p.a.size(), goal.empty() ? "" : ("   goal: " + goal).c_str());
}

// All of the bytes into the file, as a download's sink writes them; false when a write fails.
inline bool write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// A figure of /proc/PID/status in KiB (`pid` may be "self"; `key` as "VmRSS:"), 0 when it
// cannot be read.
inline long status_kib(const std::string& pid, std::string_view key) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// The most this process has held resident so far, in KiB. Read from the process's own
// memory rather than getrusage: the kernel carries ru_maxrss across exec, and a process
// started with posix_spawn (a vfork that shares its parent's memory until the exec) would
// report its parent's peak as its own.
inline long peak_kib() {
    if (const long kib = status_kib("self", "VmHWM:")) return kib;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// What process `pid` holds resident now, in KiB; 0 when it cannot be read.
inline long rss_kib(pid_t pid) { return status_kib(std::to_string(pid), "VmRSS:"); }

// NAME-PID below $TMPDIR (or /tmp), so that two runs never share their files.
inline std::filesystem::path run_folder(std::string_view name) {
    return std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
           (std::string(name) + "-" + std::to_string(::getpid()));
}

}  // namespace wl::bench
