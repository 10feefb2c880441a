#pragma once
// The folder sync's two windows on the local page sync.html: the panel, which a click on the
// tray icon opens in the corner of the screen and which goes as soon as it loses the focus,
// and the settings window. Main thread, except the pure helpers.
#include <cstdint>

#include "framework/app.h"
#include "framework/screen.h"

namespace wl {

// A click that arrives this soon after the panel lost the focus does not open it again: it
// is the click on the tray icon that took the focus away and so closed the panel.
inline constexpr std::uint64_t kSyncPanelReopenMs = 400;

// The panel's logical size and its distance from the work area's edges.
inline constexpr int kSyncPanelWidth = 380, kSyncPanelHeight = 520, kSyncPanelMargin = 12;

// Where the panel goes, in physical pixels: its bottom-right corner kSyncPanelMargin logical
// pixels in from the bottom-right corner of the work area, whichever edge bars are docked to.
struct SyncPanelPlace {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const SyncPanelPlace&) const = default;
};
SyncPanelPlace sync_panel_place(const fw::Rect& work_area, double scale);

// value * scale as a 32-bit number: the fraction cut off, clamped to the range, 0 for a
// product that is not a number.
std::int32_t scaled_i32(double value, double scale);

// Whether a toggle at `now` acts, the panel having last lost the focus at `blurred_at` (both
// milliseconds since 1970).
bool sync_panel_may_toggle(std::uint64_t now, std::uint64_t blurred_at);

// Closes the panel when it is shown, else makes it, places it and gives it the focus.
void toggle_sync_panel(fw::App& app);
// Brings the settings window forward, or makes it when there is none.
void show_sync_settings(fw::App& app);

}  // namespace wl
