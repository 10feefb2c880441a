#pragma once
// The screen facility of one picture of the desktop, such as the desktop portal takes: the
// monitors and the pointer come from the windowing toolkit, the monitor's image is its part of
// the picture, and no windows can be listed (the session does not tell one program of the
// others' windows).
#include "capture/grab.h"

#include <memory>
#include <optional>
#include <vector>

namespace wl::capture {

// The desktop as the toolkit knows it, in physical pixels. No monitors: the picture is taken
// for one monitor of its own size at (0, 0).
struct DesktopLayout {
    std::vector<Frame> monitors;  // in the toolkit's order
    std::optional<ScreenFacility::Point> pointer;
};

// A picture whose sides are in the proportion of the monitors' bounding box shows the whole
// desktop: each monitor's image is its rectangle of the picture. Any other picture is taken as
// the image of whichever monitor the grab chooses.
[[nodiscard]] std::unique_ptr<ScreenFacility> picture_screen(DesktopLayout layout, Image picture);

}  // namespace wl::capture
