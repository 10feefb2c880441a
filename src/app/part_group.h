#pragma once
#include <string>
#include <string_view>

namespace wl {

// The key under which a window's geometry is kept: all windows of a part family (documents,
// mails) share their family's, every other window keeps its own.
std::string part_group(std::string_view label);

}  // namespace wl
