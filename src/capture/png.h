#pragma once
// PNG files of captured pictures: written for speed (the user waits for the capture window),
// with the fastest compression and no row filter; and read, for pictures that the desktop took.
#include "capture/grab.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wl::capture {

[[nodiscard]] std::expected<fw::Bytes, std::string> encode_png(const Image& image);

// Pictures larger than this are refused before any pixel memory is taken: a file of another
// program must not make the client ask for gigabytes.
inline constexpr std::uint32_t kMaxPictureSide = 32'768;
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{1} << 27;  // 512 MiB as RGBA

// Any PNG (palette, grey, 16-bit, interlaced, with or without alpha) as 8-bit RGBA. Fails with
// a text for a file that is no PNG, is cut short or corrupt, or is larger than the limits.
[[nodiscard]] std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> file);

}  // namespace wl::capture
