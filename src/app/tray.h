#pragma once
// The tray icon and its menu, built once by setup.
#include <atomic>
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

// Set once by the menu's quit entry.
extern std::atomic<bool> quitting;

// The sixteen entries in menu order; `separate` is the check state of "Separate windows".
std::vector<fw::MenuItem> tray_entries(bool separate);

// Makes the entries and the menu, registers TrayMenu, builds the icon. The first error
// met is the result. Main thread.
[[nodiscard]] std::expected<void, std::string> build_app_tray(fw::App& app, std::string bus_address = {});

void on_tray_menu(fw::App& app, const std::string& id);
void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event);

}  // namespace wl
