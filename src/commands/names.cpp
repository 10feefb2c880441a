/*
 * Resolves command names through an index computed at compile time. by_length sorts row numbers
 * into groups by name length, and find_command scans one group; the resulting Command is a row
 * number that command_name and run_mode use directly.
 */
#include "commands/names.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace wl::commands {

namespace {

using config::kAppCommands;

constexpr std::size_t kLongestName = std::ranges::max(kAppCommands, {}, [](const config::AppCommand& c) {
                                         return c.name.size();
                                     }).name.size();

// The commands grouped by name length, so a call compares only the names of its own length
// and never allocates: rows[first[n]] up to rows[first[n + 1]] have length n.
struct ByLength {
    std::array<std::uint8_t, kCommandCount> rows{};
    // One start for each length from 0 to kLongestName, plus an end mark so that first[n + 1]
    // exists for the longest length too.
    std::array<std::uint8_t, kLongestName + 2> first{};
};

constexpr ByLength by_length() {
    ByLength b;
    std::size_t next = 0;
    for (std::size_t n = 0; n <= kLongestName; ++n) {
        b.first[n] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < kCommandCount; ++i)
            if (kAppCommands[i].name.size() == n) b.rows[next++] = static_cast<std::uint8_t>(i);
    }
    // Closes the last group. Offsets are stored in eight bits, so the scheme holds for at most 255
    // commands.
    b.first[kLongestName + 1] = static_cast<std::uint8_t>(next);
    return b;
}

constexpr ByLength kByLength = by_length();

constexpr std::size_t largest_group() {
    std::size_t most = 0;
    for (std::size_t n = 0; n <= kLongestName; ++n)
        most = std::max<std::size_t>(most, kByLength.first[n + 1] - kByLength.first[n]);
    return most;
}
static_assert(largest_group() <= 8, "a call compares at most eight names");

}  // namespace

std::optional<Command> find_command(std::string_view name) {
    // Must come first: a longer name would index past the end of `first`.
    if (name.size() > kLongestName) return std::nullopt;
    // For "notify", of length 6, first[6] is 0 and first[7] is 2, so only lf_put and notify are
    // compared. A length that no command has gives an empty range.
    for (std::size_t k = kByLength.first[name.size()]; k < kByLength.first[name.size() + 1]; ++k)
        if (kAppCommands[kByLength.rows[k]].name == name) return static_cast<Command>(kByLength.rows[k]);
    return std::nullopt;
}

std::string_view command_name(Command c) { return kAppCommands[static_cast<std::size_t>(c)].name; }

RunMode run_mode(Command c) { return kAppCommands[static_cast<std::size_t>(c)].run; }

}  // namespace wl::commands
