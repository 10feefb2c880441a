#pragma once
// The client's own pictures as the desktop takes them: decoded from the PNGs of the part
// table into RGBA.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/tray.h"

namespace wl {

// Any format the image loaders read; nothing for bytes that are not a picture. Any thread.
std::optional<fw::TrayPicture> decode_picture(std::span<const std::uint8_t> bytes);

// The program's own icon: the main part's picture. Nothing when it does not decode.
std::optional<fw::TrayPicture> default_window_icon();

// How a desktop entry names the picture `name` (an application id): the name itself when a
// hicolor theme that the desktop searches holds it (as the notifications' icon is found),
// else the absolute path of its largest PNG in the hicolor tree `icons` that exists, else
// nothing: an entry without an icon rather than one naming a missing file. Any thread.
std::string desktop_icon(std::string_view name, const std::filesystem::path& icons);

}  // namespace wl
