#pragma once
#include <string>
#include <string_view>

namespace platform {

// Stray bytes become U+FFFD: files and D-Bus calls that must carry UTF-8 then take the text
// instead of refusing it.
std::string make_valid_utf8(std::string_view text);

}  // namespace platform
