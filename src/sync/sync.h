#pragma once
// The managed state of folder sync, one object for the whole run. Each cell has its own
// lock, so a command reading the configuration never waits on the tray's items.
#include "framework/guarded.h"
#include "framework/tray.h"
#include "sync/config.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace wl::sync {

// The tray's two sync entries: the status line and the pause switch, which the status
// publication rewrites. Empty until the tray is built (and for good without a tray host).
struct MenuItems {
    std::optional<fw::MenuItem> line;
    std::optional<fw::MenuItem> pause;
};

struct Sync {
    explicit Sync(SyncPaths paths) : config(std::move(paths)) {}
    ConfigState config;
    fw::Guarded<MenuItems> menu_items;
};

// The synchronised folder of the application's sync state (see sync_root(ConfigState&));
// "not available" when no sync state is registered.
[[nodiscard]] std::expected<std::filesystem::path, std::string> sync_root(fw::App& app);

}  // namespace wl::sync
