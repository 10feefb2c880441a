#pragma once
// Where the pointer is and which monitors there are, in physical pixels: the unit in which
// windows are placed. Logical pixels are physical ones divided by the monitor's scale factor.
#include <expected>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GtkWindow GtkWindow;

namespace fw {

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
    Rect geometry;   // physical pixels, in the coordinates of the whole screen
    Rect work_area;  // geometry without docked bars and panels, as the desktop reports it
    double scale_factor = 1;
    std::string model;  // may be empty
    bool primary = false;
};

// Pointer position on `display` (nullptr: the default display).
[[nodiscard]] std::expected<Point, std::string> pointer_position(GdkDisplay* display = nullptr);

// Every monitor of `display` (nullptr: the default display), in the display's order.
std::vector<MonitorInfo> monitors(GdkDisplay* display = nullptr);
std::optional<MonitorInfo> primary_monitor(GdkDisplay* display = nullptr);
// The monitor that holds the largest part of a realised window; nothing for one not realised.
std::optional<MonitorInfo> monitor_of_window(GtkWindow* window);

// Conversions between logical and physical pixels. Rectangles convert their edges, each
// rounded to the nearest pixel (halves away from zero), so rectangles that touch still touch
// and logical values survive a round trip at any scale of 1 or more. Results are clamped to
// the int range. The scale must be a finite number above 0.
[[nodiscard]] std::expected<Point, std::string> to_physical(Point logical, double scale);
[[nodiscard]] std::expected<Point, std::string> to_logical(Point physical, double scale);
[[nodiscard]] std::expected<Rect, std::string> to_physical(Rect logical, double scale);
[[nodiscard]] std::expected<Rect, std::string> to_logical(Rect physical, double scale);

}  // namespace fw
