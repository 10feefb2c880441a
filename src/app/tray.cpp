/*
 * Builds the tray icon with its menu and carries out the clicks on both. build_app_tray makes the
 * entries, keeps hold of those that change later and wires the icon's callbacks to the two
 * handlers at the end. The menu handler picks the action by the entry's id: opening an application
 * window is left to the main loop, while pausing the sync, opening its folder and quitting start
 * straight from the click.
 */
#include "app/tray.h"

#include <filesystem>
#include <system_error>

#include "app/launcher_window.h"
#include "app/part_windows.h"
#include "app/session.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/slots.h"
#include "app/sync_windows.h"
#include "app/tray_update.h"
#include "commands/bodies.h"
#include "config/description.h"
#include "framework/opener.h"
#include "platform/cloud_files.h"
#include "sync/sync.h"

namespace wl {

namespace {

// Where the entries stand in tray_entries.
constexpr std::size_t kSeparateEntry = 6, kSyncLineEntry = 8, kSyncPauseEntry = 10;

bool separate_now(fw::App& app) {
    auto settings = app.state<SettingsState>();
    return settings ? separate_windows_on(*settings) : true;
}

// Through the page command's own body, so a click and a page's call act alike.
void pause_or_resume_sync(fw::App& app) {
    auto state = app.state<sync::Sync>();
    if (!state) return;
    state->config.ensure_loaded();
    // Read and let go: the body takes the same lock again. A broken lock counts as running.
    const bool paused = state->config.config.with([](const sync::Config& c) { return c.paused; }).value_or(false);
    auto* ctx = slots::command_context();
    // The context exists only between attach_commands and release_commands; a click outside that
    // time changes nothing.
    if (!ctx || !ctx->bodies.sync_pause) return;
    (void)ctx->bodies.sync_pause(commands::AppHandle{ctx, &app}, state, !paused);
}

void open_sync_folder(fw::App& app) {
    auto root = sync::sync_root(app);
    if (!root) return;
    std::error_code ec;
    // The folder is made at its backing path but opened at the root itself. With an error code a
    // failed creation does not throw, and the opening is tried anyway.
    std::filesystem::create_directories(platform::cf::backing_path(*root), ec);
    (void)fw::open_path(*root);
}

}  // namespace

std::vector<fw::MenuItem> tray_entries(bool separate) {
    using fw::MenuItem;
    // Order matters: the constants above index this list from 0, with the "separate" check at 6,
    // the sync line at 8 and the pause entry at 10. An entry added before one of these needs the
    // constants moved along.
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
    auto entries = tray_entries(separate_now(app));
    // The sync engine rewrites these two entries' texts whenever it publishes its status.
    if (auto sync = app.state<sync::Sync>()) {
        (void)sync->menu_items.with([&](sync::MenuItems& items) {
            items.line = entries[kSyncLineEntry];
            items.pause = entries[kSyncPauseEntry];
        });
    }
    // Taken before the vector is moved into the menu, after which its entries can no longer be
    // indexed.
    fw::MenuItem separate = entries[kSeparateEntry];
    auto menu = fw::TrayMenu::make(std::move(entries));
    if (!menu) return std::unexpected(menu.error());
    // From here on show_update_in_tray finds the menu; before this it returns without adding its
    // entry.
    app.manage<TrayMenu>(TrayMenu{*menu});
    trace_setup_step("TrayMenu");

    fw::TrayOptions o;
    o.id = std::string(kTrayId);
    o.tooltip = "Weftlane";
    o.picture = app.default_window_icon();
    o.menu = *menu;
    o.menu_on_left_click = false;
    fw::App* a = &app;
    // The callbacks hold a plain pointer, so the application must outlive the icon. The check item
    // lives inside the closure, which is mutable because on_tray_menu takes it by non-const
    // reference.
    o.on_menu = [a, separate](const std::string& id) mutable { on_tray_menu(*a, separate, id); };
    o.on_icon_event = [a](const fw::TrayIconEvent& e) { on_tray_icon_event(*a, e); };
    o.bus_address = std::move(bus_address);
    auto icon = fw::build_tray(std::move(o));
    if (!icon) return std::unexpected(icon.error());
    trace_setup_step("tray icon");
    return {};
}

void on_tray_menu(fw::App& app, fw::MenuItem& separate, const std::string& id) {
    // Windows are never made inside the menu's event: those entries hand over to the main
    // loop's next turn.
    if (id == "day") {
        open_path_later(app, "/dashboard/day");
    } else if (id == "chat") {
        open_path_later(app, "/dashboard/chat");
    } else if (id == "studio") {
        open_path_later(app, "/dashboard/studio");
    } else if (id == "open") {
        open_path_later(app, "/");
    } else if (id == "apps") {
        post_to_app(app, [](fw::App& a) { show_launcher(a); });
    } else if (id == "update") {
        on_tray_update(app);
    } else if (id == "sync_settings") {
        post_to_app(app, [](fw::App& a) { show_sync_settings(a); });
    } else if (id == "separate") {
        // The new value comes from the setting, not from the check mark: with the setting on, this
        // gives false, and the mark is then set to match.
        const bool on = !separate_now(app);
        (void)separate.set_checked(on);
        apply_separate_windows(app, on);
    } else if (id == "sync_pause") {
        pause_or_resume_sync(app);
    } else if (id == "sync_folder") {
        open_sync_folder(app);
    } else if (id == "quit") {
        set_quitting();
        app.exit(0);
    }
}

void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event) {
    // Reacting to the release alone gives one toggle per click, where press and release together
    // would make two.
    if (event.button != fw::TrayButton::Left || event.state != fw::TrayButtonState::Up) return;
    post_to_app(app, [](fw::App& a) { toggle_sync_panel(a); });
}

}  // namespace wl
