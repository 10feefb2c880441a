#pragma once
// PNG files of captured pictures: written for speed (the user waits for the capture window),
// with the fastest compression and no row filter.
#include "capture/grab.h"

#include <expected>
#include <string>

namespace wl::capture {

[[nodiscard]] std::expected<fw::Bytes, std::string> encode_png(const Image& image);

}  // namespace wl::capture
