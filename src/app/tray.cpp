#include "app/tray.h"

#include "app/settings.h"
#include "app/setup.h"
#include "config/description.h"
#include "sync/sync.h"

namespace wl {

std::atomic<bool> quitting{false};

std::vector<fw::MenuItem> tray_entries(bool separate) {
    using fw::MenuItem;
    return {
        MenuItem::item("apps", "Weftlane apps\u2026"),
        MenuItem::item("open", "Weftlane"),
        MenuItem::item("chat", "Messenger"),
        MenuItem::item("day", "My day"),
        MenuItem::item("studio", "Studio"),
        MenuItem::separator(),
        MenuItem::check("separate", "Separate windows", true, separate),
        MenuItem::separator(),
        MenuItem::item("sync_line", "Folder sync", false),
        MenuItem::item("sync_folder", "Open the Weftlane folder"),
        MenuItem::item("sync_pause", "Pause folder sync"),
        MenuItem::item("sync_settings", "Folder sync settings\u2026"),
        MenuItem::separator(),
        MenuItem::item("quit", "Quit Weftlane"),
        MenuItem::separator(),
        MenuItem::item("version", "Version " + std::string(config::kVersion), false),
    };
}

std::expected<void, std::string> build_app_tray(fw::App& app, std::string bus_address) {
    bool separate = true;
    if (auto settings = app.state<SettingsState>()) separate = separate_windows_on(*settings);
    auto entries = tray_entries(separate);
    if (auto sync = app.state<sync::Sync>())
        (void)sync->menu_items.with([&](sync::MenuItems& m) {
            for (const auto& e : entries) {
                if (e.id() == "sync_line") m.line = e;
                if (e.id() == "sync_pause") m.pause = e;
            }
        });
    auto menu = fw::TrayMenu::make(std::move(entries));
    if (!menu) return std::unexpected(menu.error());
    app.manage<TrayMenu>(TrayMenu{*menu});
    trace_setup_step("TrayMenu");

    fw::TrayOptions o;
    o.id = std::string(kTrayId);
    o.tooltip = "Weftlane";
    o.menu = *menu;
    o.menu_on_left_click = false;
    fw::App* a = &app;
    o.on_menu = [a](const std::string& id) { on_tray_menu(*a, id); };
    o.on_icon_event = [a](const fw::TrayIconEvent& e) { on_tray_icon_event(*a, e); };
    o.bus_address = std::move(bus_address);
    // The description carries no window picture yet; the icon starts without one.
    auto icon = fw::build_tray(std::move(o));
    if (!icon) return std::unexpected(icon.error());
    trace_setup_step("tray icon");
    return {};
}

void on_tray_menu(fw::App& app, const std::string& id) {
    // The part, launcher, sync and window-mode entries act once their subsystems exist.
    if (id == "quit") {
        quitting.exchange(true);
        app.exit(0);
    }
}

// The left-click release opens the sync panel once it exists.
void on_tray_icon_event(fw::App&, const fw::TrayIconEvent&) {}

}  // namespace wl
