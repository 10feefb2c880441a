#pragma once
// The screen facility of an X server: monitors from XRandR, pictures through shared memory
// (XShm) where the server offers it, windows from the root window's stacking list.
#include "capture/grab.h"

#include <memory>

namespace wl::capture {

// A connection of its own to the display named by DISPLAY (or `display`), so grabs can run on
// any thread beside the toolkit's connection. Errors: the display cannot be opened.
[[nodiscard]] std::expected<std::unique_ptr<ScreenFacility>, std::string> open_x11_screen(const char* display = nullptr);

// grab_screen on a connection opened for this grab.
[[nodiscard]] std::expected<Grab, std::string> grab_x11_screen();

}  // namespace wl::capture
