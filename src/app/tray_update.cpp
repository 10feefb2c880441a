#include "app/tray_update.h"

#include "app/tray.h"
#include "framework/main_thread.h"
#include "update/update.h"

namespace wl {

void show_update_in_tray(fw::App& app, const std::string& version) {
    auto tray = app.state<TrayMenu>();
    if (!tray) return;
    std::string text = "Restart to update to " + version;
    // A later update (after a failed install) renames the entry already there rather than
    // stacking a second one above it.
    for (auto& entry : tray->menu.entries()) {
        if (!entry.is_separator() && entry.id() == "update") {
            entry.set_text(std::move(text));
            return;
        }
    }
    // A failed insertion leaves the menu as it was; the launcher still offers the update.
    if (tray->menu.insert(0, fw::MenuItem::item("update", std::move(text)))) (void)tray->menu.insert(1, fw::MenuItem::separator());
}

void on_tray_update(fw::App& app) {
    fw::App* a = &app;
    fw::run_on_main_thread([a] { update::install_pending_update(*a); });
}

void wire_update(fw::App&) {
    update::options().show_in_tray = show_update_in_tray;
}

}  // namespace wl
