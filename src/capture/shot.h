#pragma once
// One screen capture as pages receive it (the monitor's picture, the windows on it as ready
// cut-out rectangles) and the managed states that keep the last capture and the pinned
// cut-outs' pictures.
#include "framework/guarded.h"
#include "framework/invoke.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wl::capture {

// A window offered to the capture page, in pixels of the captured image, relative to its
// top-left corner; clipped to the image and at least 40 pixels each way.
struct ShotWindow {
    std::string title;
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    bool operator==(const ShotWindow&) const = default;
};

// The captured monitor. `scale` is image pixels per monitor pixel; one factor for both axes.
struct ShotRegion {
    double scale = 1.0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 1, height = 1;
    bool scaled = false;  // |scale - 1| > 0.01
    bool operator==(const ShotRegion&) const = default;
};

// One successful grab: the PNG, the windows frontmost first, the monitor.
struct Grab {
    fw::Bytes png;
    std::vector<ShotWindow> windows;
    ShotRegion region;
};

struct CapturedShot {
    fw::Bytes png;
    std::vector<ShotWindow> windows;
    std::chrono::steady_clock::time_point taken;
};

// The last capture and the monitor it was taken of: two cells with a lock each, never held
// together. `region` is written only by the capture thread and never emptied, so pins keep
// being placed on the monitor of the last capture after the capture window closed.
struct Shot {
    fw::Guarded<std::optional<CapturedShot>> last;
    fw::Guarded<std::optional<ShotRegion>> region;
};

// Pictures of pinned cut-outs waiting for their pin page, by pin id; each is handed out once.
struct Pins {
    fw::Guarded<std::map<std::uint32_t, fw::Bytes>> pictures;
    std::atomic<std::uint32_t> counter{0};  // the last id given out
};

// {"x":..,"y":..,"w":..,"h":..,"title":".."} per window, in the list's order.
fw::Json windows_json(const std::vector<ShotWindow>& windows);

}  // namespace wl::capture
