#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-" and build metadata
// after "+"), as update hosts write them, in the order that decides whether an offered
// version is newer.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // "" when none; dot-separated identifiers
    std::string build;  // "" when none
};

// Strict: no leading zeros in numbers or numeric pre-release identifiers, no empty
// identifiers, only [0-9A-Za-z-] in them, no surrounding text. Nothing for any other text.
std::optional<SemVer> parse_semver(std::string_view text);

// Major, minor, patch, then the pre-release (a version without one is higher; identifiers
// compared one by one, numbers by value and below words), then the build metadata (none is
// lowest; numbers by value, then by their written length, below words).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace fw
