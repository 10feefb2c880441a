#pragma once
// How deep JSON from outside may nest. The JSON library builds, copies and writes values
// recursively, so a text nested a few hundred thousand levels deep would exhaust the stack
// of whichever step comes first; the depth is therefore checked on the text itself, before
// any value is built. Every reader of outside JSON uses this one limit.
#include <cstddef>
#include <string_view>

namespace fw {

inline constexpr std::size_t kMaxJsonDepth = 128;

// True when no array or object in `text` lies deeper than `limit`. Brackets inside strings
// do not count; the text need not be valid JSON (the parse that follows judges that).
bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace fw
