#pragma once
// Two sides of a comparison timed in alternated pairs: the first of a pair finds the machine
// as the last one left it (caches, writeback, the server's threads), so each side goes first
// in every other pair. Medians carry the figure, the lowest and highest the spread.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wl::bench {

struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::ranges::sort(v);
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

struct Pairs {
    std::vector<double> ours, theirs;
    // Per pair: theirs / ours, so that 1 is even and more is better for ours.
    std::vector<double> ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) r.push_back(theirs[i] / ours[i]);
        return r;
    }
};

// Each side does its own untimed preparation and returns the seconds of what it times; a
// negative figure means it failed, which ends the run.
inline bool run_pairs(int pairs, const std::function<double()>& ours, const std::function<double()>& theirs,
                      Pairs& out) {
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = ours();
            b = a < 0 ? -1 : theirs();
        } else {
            b = theirs();
            a = b < 0 ? -1 : ours();
        }
        if (a < 0 || b < 0) return false;
        out.ours.push_back(a);
        out.theirs.push_back(b);
    }
    return true;
}

//   upload 1024 MiB: 1.62 s [1.58-1.71]   curl, same requests: 1.55 s [1.50-1.60]   ratio 0.96 [0.92-0.99]
inline void print_pairs(const std::string& what, const std::string& baseline, const Pairs& p,
                        const std::string& goal = {}) {
    const Spread a = spread_of(p.ours), b = spread_of(p.theirs), r = spread_of(p.ratios());
    std::printf("%s: %.3f s [%.3f-%.3f]   %s: %.3f s [%.3f-%.3f]   ratio %.2f [%.2f-%.2f] (%zu pairs)%s\n",
                what.c_str(), a.median, a.low, a.high, baseline.c_str(), b.median, b.low, b.high, r.median, r.low,
                r.high, p.ours.size(), goal.empty() ? "" : ("   goal: " + goal).c_str());
}

}  // namespace wl::bench
