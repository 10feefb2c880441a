#pragma once
// The tray icon and its menu, built once by setup.
#include <expected>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"

namespace wl {

inline constexpr std::string_view kTrayId = "weftlane";

// The managed state that lets later subsystems reach the tray menu.
struct TrayMenu {
    fw::TrayMenu menu;
};

// The sixteen entries in menu order; `separate` is the check state of "Separate windows".
std::vector<fw::MenuItem> tray_entries(bool separate);

// Makes the entries, hands the two sync entries to the sync state, makes the menu, registers
// TrayMenu and builds the icon with the application's own picture. The first error met is
// the result. Main thread.
[[nodiscard]] std::expected<void, std::string> build_app_tray(fw::App& app, std::string bus_address = {});

// A click on a menu entry; `separate` is the "Separate windows" check item. Main thread.
void on_tray_menu(fw::App& app, fw::MenuItem& separate, const std::string& id);
// A click on the icon: the left button's release toggles the sync panel. Main thread.
void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event);

}  // namespace wl
