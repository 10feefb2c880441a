/*
 * Parses version texts strictly and puts them in a total order. parse_semver cuts off the build
 * metadata, then the pre-release, and checks each before it reads the three numbers.
 * compare_semver goes from the major number down to the build metadata and stops at the first
 * difference. The pre-release comparison counts on the parser having refused leading zeros.
 */
#include "framework/semver.h"

#include <algorithm>
#include <vector>

namespace fw {

namespace {

// False for empty text, so number also refuses a missing part.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Gives at least one piece, and keeps empty ones: "1..2" yields "1", "" and "2", which lets
// callers refuse stray dots. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop cannot
    // overflow. Longer numbers are refused, even the twenty-digit ones that would fit.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + std::uint64_t(c - '0');
    return v;
}

// With numbers_strict, "01" is refused but "0" and "01a" pass. Empty text fails, so a bare "-" or
// "+" at the end of a version is an error.
bool valid_identifiers(std::string_view s, bool numbers_strict) {
    for (auto id : split_dots(s)) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return false;
        if (numbers_strict && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

// Numbers without leading zeros compare by length first, then as text: by value.
std::strong_ordering compare_digit_text(std::string_view a, std::string_view b) {
    // Length decides first because text order would put "10" below "9". A leading zero would break
    // this: "02" would rank above "3".
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    // A release is higher than any of its pre-releases.
    if (a.empty() != b.empty()) return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (a.empty()) return std::strong_ordering::equal;
    auto x = split_dots(a), y = split_dots(b);
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        bool dx = all_digits(x[i]), dy = all_digits(y[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (dx && dy) c = compare_digit_text(x[i], y[i]);
        else if (dx) c = std::strong_ordering::less;
        else if (dy) c = std::strong_ordering::greater;
        else c = x[i].compare(y[i]) <=> 0;
        if (c != 0) return c;
    }
    // All shared identifiers are equal, so the longer list is higher: "alpha" is below "alpha.1".
    return x.size() <=> y.size();
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
    // The opposite of compare_pre: here the side without text is the lower one.
    if (a.empty() != b.empty()) return a.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.empty()) return std::strong_ordering::equal;
    auto x = split_dots(a), y = split_dots(b);
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        bool dx = all_digits(x[i]), dy = all_digits(y[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (dx && dy) {
            // For all zeros the search finds nothing, and min turns that into the size, so substr
            // gives an empty view that ranks below other values.
            auto vx = x[i].substr(std::min(x[i].find_first_not_of('0'), x[i].size()));
            auto vy = y[i].substr(std::min(y[i].find_first_not_of('0'), y[i].size()));
            c = compare_digit_text(vx, vy);
            // Equal values fall back to the written length: "1" is below "01", and both are below
            // "2".
            if (c == 0) c = x[i].size() <=> y[i].size();
        } else if (dx) {
            c = std::strong_ordering::less;
        } else if (dy) {
            c = std::strong_ordering::greater;
        } else {
            c = x[i].compare(y[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    return x.size() <=> y.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The plus is cut first because build metadata may contain dashes: "1.0.0+a-b" has no
    // pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the pre-release, so "1.0.0-a-b" has
    // "a-b".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto parts = split_dots(text);
    if (parts.size() != 3) return std::nullopt;
    auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
    return compare_build(a.build, b.build);
}

}  // namespace fw
