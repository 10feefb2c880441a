#pragma once
// Text rules of the store's names: Unicode lower case and white space, character counts,
// and the ASCII-only case comparison with which the store tests whether a path is taken.
#include "base/json_text.h"

#include <string>
#include <string_view>

namespace wl::localstore {

// Full Unicode lower-case mapping (a final capital sigma included).
std::string unicode_lower(std::string_view utf8);

// Empty, or only characters of the Unicode White_Space set.
bool is_blank(std::string_view utf8);

// Bytes that are not valid UTF-8 become U+FFFD.
using base::valid_utf8;

// The longest start of valid UTF-8 that fits in `max_bytes` and ends on a code point.
std::string_view first_bytes_whole(std::string_view utf8, std::size_t max_bytes);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace wl::localstore
