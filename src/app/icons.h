#pragma once
// The client's own pictures as the desktop takes them: decoded from the PNGs of the part
// table into RGBA.
#include <cstdint>
#include <optional>
#include <span>

#include "framework/tray.h"

namespace wl {

// Any format the image loaders read; nothing for bytes that are not a picture. Any thread.
std::optional<fw::TrayPicture> decode_picture(std::span<const std::uint8_t> bytes);

// The program's own icon: the main part's picture. Nothing when it does not decode.
std::optional<fw::TrayPicture> default_window_icon();

}  // namespace wl
