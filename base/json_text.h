#pragma once
// JSON text written by hand, where field order and exact bytes matter.
#include <string>
#include <string_view>

namespace base {

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Appends the text as a JSON string, quotes included. Text that is not valid UTF-8 is
// repaired first: a reader would refuse the whole document over one bad byte.
void append_json_string(std::string& out, std::string_view text);

}  // namespace base
