#pragma once
// A frame as a peer writes it: the length, then the text.
#include "nearby/frames.h"

#include <string>
#include <string_view>

namespace wl::nearby::testing {

inline std::string frame(std::string_view text) {
    auto h = frame_header(static_cast<std::uint32_t>(text.size()));
    return std::string(h.begin(), h.end()) + std::string(text);
}

}  // namespace wl::nearby::testing
