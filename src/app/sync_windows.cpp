/*
 * Makes and closes the borderless folder sync panel, and makes the settings window or brings it
 * back. A toggle first passes a time check, then either closes the visible panel or creates a
 * hidden one, moves it to its corner by the monitor's work area and scale, and shows it. Losing
 * the focus closes the panel and stores that moment in sync_panel_blurred_at, which the next
 * toggle's time check reads.
 */
#include "app/sync_windows.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "app/parts.h"

namespace wl {

namespace {

// When the panel last lost the focus, in milliseconds since 1970; never reset.
std::atomic<std::uint64_t> sync_panel_blurred_at{0};

constexpr fw::Color kSyncBackground{11, 18, 32, 255};

std::uint64_t now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::int32_t clamp_i32(std::int64_t v) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v < lo ? lo : v > hi ? hi : v);
}

void on_sync_panel_event(fw::Window& panel, fw::WindowEvent& event) {
    if (event.kind != fw::WindowEvent::Kind::unfocused) return;
    // Stamped before the close, so a toggle that follows the close finds this loss of focus and
    // not an older one.
    sync_panel_blurred_at.exchange(now_ms());
    panel.close();
}

std::optional<fw::MonitorInfo> monitor_for(fw::Window& w) {
    GtkWidget* native = w.native();
    if (!native) return std::nullopt;
    if (auto m = fw::monitor_of_window(GTK_WINDOW(native))) return m;
    return fw::primary_monitor(gtk_widget_get_display(native));
}

}  // namespace

std::int32_t scaled_i32(double value, double scale) {
    const double v = value * scale;
    // Not-a-number fails both comparisons below, and casting it or an out-of-range double to an
    // integer is undefined, so all three cases return before the cast.
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(v));
}

SyncPanelPlace sync_panel_place(const fw::Rect& work_area, double scale) {
    // For a work area of 1920 by 1040 at 0,0 and scale 1.25: margin 15, width 475, height 650, so
    // x = 1920 - 490 = 1430 and y = 1040 - 665 = 375.
    const std::int64_t margin = scaled_i32(kSyncPanelMargin, scale);
    const std::int32_t width = scaled_i32(kSyncPanelWidth, scale), height = scaled_i32(kSyncPanelHeight, scale);
    // In 64 bits and clamped: a monitor at the far end of the coordinate range must not wrap
    // the panel to the other end.
    const std::int64_t x = std::int64_t{work_area.x} + work_area.width - (width + margin);
    const std::int64_t y = std::int64_t{work_area.y} + work_area.height - (height + margin);
    return {clamp_i32(x), clamp_i32(y), width, height};
}

bool sync_panel_may_toggle(std::uint64_t now, std::uint64_t blurred_at) {
    // A clock set back behind blurred_at counts as 0 elapsed instead of wrapping to a huge number.
    // With blurred_at 1000, a toggle at 1399 is refused and one at 1400 acts.
    const std::uint64_t elapsed = now > blurred_at ? now - blurred_at : 0;
    return elapsed >= kSyncPanelReopenMs;
}

void toggle_sync_panel(fw::App& app) {
    if (!sync_panel_may_toggle(now_ms(), sync_panel_blurred_at.load())) return;
    if (auto open = app.window("syncpanel"); open && open->is_visible()) {
        open->close();
        return;
    }
    fw::WindowOptions o;
    o.label = "syncpanel";
    o.url = "sync.html?view=panel";
    o.title = "Weftlane folder sync";
    o.width = kSyncPanelWidth;
    o.height = kSyncPanelHeight;
    o.decorations = false;
    o.resizable = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.visible = false;  // shown once it stands in its corner
    o.background = kSyncBackground;
    auto made = app.create_window(o);
    if (!made) return;
    auto& panel = **made;
    if (auto monitor = monitor_for(panel)) {
        const double scale = monitor->scale_factor;
        const SyncPanelPlace place = sync_panel_place(monitor->work_area, scale);
        // Windows are moved in the toolkit's logical units.
        if (auto at = fw::to_logical(fw::Point{place.x, place.y}, scale)) panel.set_position(at->x, at->y);
    }
    panel.show();
    panel.focus();
    // Attached last, so a loss of focus reported while the panel is being placed and shown does
    // not close it.
    panel.on_event(on_sync_panel_event);
}

void show_sync_settings(fw::App& app) {
    if (auto w = app.window("syncsettings")) {
        w->unminimize();
        w->show();
        w->focus();
        return;
    }
    fw::WindowOptions o;
    o.label = "syncsettings";
    o.url = "sync.html?view=settings";
    o.title = "Weftlane folder sync";
    o.width = 620;
    o.height = 700;
    o.min_width = 460;
    o.min_height = 480;
    o.decorations = false;
    o.center = true;
    o.background = kSyncBackground;
    // front() needs a table with at least one row; the icon's contents are copied into the
    // options.
    const auto& main_icon = part_table().front().icon;
    o.icon.assign(main_icon.begin(), main_icon.end());
    (void)app.create_window(o);
}

}  // namespace wl
