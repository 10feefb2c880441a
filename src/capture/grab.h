#pragma once
// The grab: the monitor under the pointer, its picture as PNG and the windows on it, through a
// screen facility (the X server here, a fake one in tests).
#include "capture/shot.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wl::capture {

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct Frame {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
};

// What the grab asks of the screen; every question may fail. Monitors and windows are the
// facility's own indices, valid for the one grab that asked for them.
class ScreenFacility {
public:
    virtual ~ScreenFacility() = default;
    struct Point {
        double x = 0, y = 0;
    };
    struct Corner {
        std::int32_t x = 0, y = 0;
    };
    struct Extent {
        std::int64_t width = 0, height = 0;
    };
    virtual std::expected<Point, std::string> pointer() = 0;  // desktop pixels
    virtual std::optional<int> monitor_at(std::int32_t x, std::int32_t y) = 0;
    virtual std::expected<std::vector<int>, std::string> monitors() = 0;  // the system's order
    virtual std::expected<Corner, std::string> monitor_position(int monitor) = 0;
    virtual std::expected<Extent, std::string> monitor_size(int monitor) = 0;  // its mode
    virtual std::expected<Image, std::string> monitor_image(int monitor) = 0;
    // Visible top-level windows of other processes, front to back.
    virtual std::expected<std::vector<int>, std::string> windows() = 0;
    virtual std::expected<bool, std::string> minimised(int window) = 0;
    virtual std::expected<Frame, std::string> frame(int window) = 0;  // the visible frame
    virtual std::expected<std::string, std::string> title(int window) = 0;
    // How many top-level windows (of any kind) lie behind it: the frontmost has the most.
    virtual std::expected<std::int64_t, std::string> stacking(int window) = 0;
};

// A coordinate as a signed 32-bit number: NaN gives 0, others saturate and truncate toward 0.
std::int32_t to_i32(double v);
// Rounded to the nearest integer (halves away from zero), then as to_i32.
std::int32_t round_to_i32(double v);

// One capture. Blocks while it reads the screen and encodes; never call it on the main thread.
[[nodiscard]] std::expected<Grab, std::string> grab_screen(ScreenFacility& screen);

}  // namespace wl::capture
