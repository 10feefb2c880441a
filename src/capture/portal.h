#pragma once
// Screenshots from the desktop portal (org.freedesktop.portal.Screenshot on the session bus),
// for sessions whose X root does not show every window: under Wayland the X server shows only
// the windows of X programs, and there may be no X server at all. The portal hands back a file
// of its own, which is read here as the outside input it is.
#include "capture/grab.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wl::capture {

// Whether the X root window shows every window of the session: an X display is named and no
// Wayland display is. Empty values count as unset.
[[nodiscard]] bool x11_root_shows_every_window(const char* display, const char* wayland_display);

// How long the portal may take: the desktop may ask the user before it lets a program take a
// screenshot. A portal that has not answered by then is told to close the request.
inline constexpr std::chrono::seconds kPortalAnswer{60};

// Asks the portal for a screenshot of the desktop, without its dialog, and waits for the
// answer; gives the picture's URI. Blocks; any thread but the main thread. Errors: no session
// bus, no portal, the user cancelled, the portal failed, no answer within `wait`.
[[nodiscard]] std::expected<std::string, std::string> portal_screenshot(std::chrono::milliseconds wait);

// The largest picture file that is read.
inline constexpr std::uint64_t kMaxPortalFile = std::uint64_t{256} << 20;

// Reads the picture of a portal's answer: a file: URI of this machine only, a regular file of
// at most kMaxPortalFile bytes, a PNG within the decoder's limits. The file stays where it is:
// it is the user's screenshot, which the desktop keeps (in the pictures folder, as GNOME does).
[[nodiscard]] std::expected<Image, std::string> read_portal_picture(std::string_view uri);

}  // namespace wl::capture
