#pragma once
#include <string>
#include <string_view>

namespace wl {

// The key under which a window's geometry is kept: all document windows ("doc-...") share
// one, all mail windows ("mail-...") another, every other window keeps its own.
std::string part_group(std::string_view label);

}  // namespace wl
