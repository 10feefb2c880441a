#pragma once
// The sync configuration `sync.json` and `sync_root`, the one answer to where the
// synchronised folder is.
#include "framework/guarded.h"
#include "localstore/manifest.h"

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wl::sync {

struct Config {
    std::string key;
    std::string device_id;
    std::string user_id;
    std::map<std::string, localstore::Keep> flows;
    bool paused = false;
    std::string folder;
    bool on_demand = false;
    std::string sync_root_id;
    bool operator==(const Config&) const = default;
};

[[nodiscard]] std::expected<Config, std::string> parse_sync_config(std::string_view bytes);
std::string write_sync_config(const Config& c);

// Hex seconds followed by hex (pid XOR nanoseconds << 20).
std::string make_device_id();

// Where the configuration file and the profile folder are; nothing when unknown.
struct SyncPaths {
    std::optional<std::filesystem::path> config_file;
    std::optional<std::filesystem::path> profile;
};

// The application's configuration folder ($APPDATA, else $XDG_CONFIG_HOME, else
// $HOME/.config, with the application id) and the profile ($USERPROFILE, else $HOME).
SyncPaths default_sync_paths();

// Never fails: a missing or unreadable file gives a fresh configuration (written at once).
Config load_sync_config(const SyncPaths& paths);
// Silent on failure; the file holds the sync key, so it is readable by its owner only.
void save_sync_config(const SyncPaths& paths, const Config& c);

// The configuration cell of the sync state, read from disk on first use.
class ConfigState {
public:
    explicit ConfigState(SyncPaths paths) : paths_(std::move(paths)) {}
    const SyncPaths& paths() const { return paths_; }
    // Loads the file once per run; later callers wait until it is stored.
    void ensure_loaded();
    fw::Guarded<Config> config;

private:
    SyncPaths paths_;
    std::once_flag loaded_;
};

// The configured folder when it is set, else the profile joined with "Weftlane";
// "unknown path" when there is no profile folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> sync_root(ConfigState& state);

}  // namespace wl::sync
