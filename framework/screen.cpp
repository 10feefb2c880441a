/*
 * Asks GDK, and Xlib on X11, where the pointer is and what the monitors look like, and reports
 * both in physical pixels. The monitor queries pass the GdkMonitor they find to describe, which
 * converts GDK's logical rectangles through scale_rect. The public rectangle conversions use
 * scale_rect too, and round_clamped sits under all of them, so rounding and clamping are the same
 * everywhere. Nothing is kept between calls.
 */
#include "framework/screen.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <cmath>
#include <limits>

namespace fw {
namespace {

// The range is tested before the cast because converting a double outside the int range is
// undefined; infinities clamp as well. NaN would pass both tests, but int coordinates with a
// finite scale above 0 cannot produce one.
int round_clamped(double v) {
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    double r = std::round(v);  // halves away from zero
    if (r <= lo) return std::numeric_limits<int>::min();
    if (r >= hi) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

// isfinite turns away NaN and infinity; 0 times infinity would be a NaN that round_clamped cannot
// catch.
bool usable_scale(double scale) { return std::isfinite(scale) && scale > 0; }
const char* bad_scale = "the scale factor must be a number above 0";

// Edges in, edges out: x and x + width scale on their own, so no gaps open between neighbours.
// Dividing, not multiplying by 1 / scale: the reciprocal can turn an exact half into 1.4999.
double apply(double v, double scale, bool divide) { return divide ? v / scale : v * scale; }

// A scaled width depends on the position too. At 1.5, x 1 width 1 has edges 1.5 and 3, giving x 2
// width 1; its neighbour x 2 width 1 has edges 3 and 4.5, giving x 3 width 2.
Rect scale_rect(Rect r, double scale, bool divide) {
    double x0 = r.x, y0 = r.y;
    // Added as doubles, so x + width cannot overflow int.
    double x1 = x0 + r.width, y1 = y0 + r.height;
    int px0 = round_clamped(apply(x0, scale, divide)), py0 = round_clamped(apply(y0, scale, divide));
    int px1 = round_clamped(apply(x1, scale, divide)), py1 = round_clamped(apply(y1, scale, divide));
    auto span = [](int a, int b) {
        // Edges clamped to opposite ends of the int range lie further apart than an int can hold,
        // hence the wider type.
        long long d = static_cast<long long>(b) - a;
        if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    };
    return {px0, py0, span(px0, px1), span(py0, py1)};
}

Rect to_rect(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

MonitorInfo describe(GdkDisplay* display, GdkMonitor* monitor) {
    MonitorInfo info;
    int scale = gdk_monitor_get_scale_factor(monitor);
    info.scale_factor = scale > 0 ? scale : 1;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK hands out logical pixels; the scale is a whole number here, so this is exact.
    info.geometry = scale_rect(to_rect(geometry), info.scale_factor, false);
    info.work_area = scale_rect(to_rect(work), info.scale_factor, false);
    if (const char* model = gdk_monitor_get_model(monitor)) info.model = model;
    // Without a primary monitor GDK returns null, which matches no monitor, so the flag stays
    // false.
    info.primary = gdk_display_get_primary_monitor(display) == monitor;
    return info;
}

GdkDisplay* display_or_default(GdkDisplay* display) { return display ? display : gdk_display_get_default(); }

}  // namespace

std::expected<Point, std::string> pointer_position(GdkDisplay* display) {
    GdkDisplay* d = display_or_default(display);
    if (!d) return std::unexpected("no display");
    if (GDK_IS_X11_DISPLAY(d)) {
        // The server's own figure, in physical pixels whatever scale GDK works with.
        Display* x = GDK_DISPLAY_XDISPLAY(d);
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x,
                           &win_y, &mask))
            return std::unexpected("the pointer is on another screen");
        return Point{root_x, root_y};
    }
    // Elsewhere GDK gives logical pixels, so the scale of the monitor at that point converts them:
    // 100,50 at scale 2 becomes 200,100.
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return to_physical(Point{x, y}, scale > 0 ? scale : 1);
}

std::vector<MonitorInfo> monitors(GdkDisplay* display) {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = display_or_default(display);
    // No display gives an empty list, which looks the same as a display without monitors.
    if (!d) return out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(describe(d, m));
    return out;
}

std::optional<MonitorInfo> primary_monitor(GdkDisplay* display) {
    GdkDisplay* d = display_or_default(display);
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // A display may have no primary monitor; no other one is substituted.
    if (!m) return std::nullopt;
    return describe(d, m);
}

std::optional<MonitorInfo> monitor_of_window(GtkWindow* window) {
    if (!window) return std::nullopt;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    if (!w) return std::nullopt;
    // The window's own display is used, which need not be the default one.
    GdkDisplay* d = gdk_window_get_display(w);
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, w);
    if (!m) return std::nullopt;
    return describe(d, m);
}

std::expected<Point, std::string> to_physical(Point logical, double scale) {
    if (!usable_scale(scale)) return std::unexpected(bad_scale);
    return Point{round_clamped(logical.x * scale), round_clamped(logical.y * scale)};
}

// Below scale 1 a round trip can lose the value: at 0.5, logical 3 becomes physical 2, which comes
// back as 4.
std::expected<Point, std::string> to_logical(Point physical, double scale) {
    if (!usable_scale(scale)) return std::unexpected(bad_scale);
    return Point{round_clamped(physical.x / scale), round_clamped(physical.y / scale)};
}

std::expected<Rect, std::string> to_physical(Rect logical, double scale) {
    if (!usable_scale(scale)) return std::unexpected(bad_scale);
    return scale_rect(logical, scale, false);
}

std::expected<Rect, std::string> to_logical(Rect physical, double scale) {
    if (!usable_scale(scale)) return std::unexpected(bad_scale);
    return scale_rect(physical, scale, true);
}

}  // namespace fw
