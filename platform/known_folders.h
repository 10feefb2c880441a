#pragma once
// The current user's well-known folders. Each is read from the environment at every call;
// an empty or relative XDG variable counts as unset, as the base-directory rules say.
// Nothing when the folder cannot be named (not even HOME is set).
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

// $APPDATA when set, else $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data();
// $USERPROFILE when set, else $HOME.
std::optional<std::filesystem::path> profile_folder();
// Where program shortcuts go: $XDG_DATA_HOME/applications ($HOME/.local/share/applications).
std::optional<std::filesystem::path> start_menu_programs();
// Shortcuts started at sign-in: $XDG_CONFIG_HOME/autostart ($HOME/.config/autostart).
std::optional<std::filesystem::path> startup_folder();
// Where the desktop looks for applications' entries, most important first:
// $XDG_DATA_HOME/applications, then the applications folder of each $XDG_DATA_DIRS folder
// (/usr/local/share and /usr/share when unset).
std::vector<std::filesystem::path> application_folders();
// Files that may be made again at any time: $XDG_CACHE_HOME ($HOME/.cache).
std::optional<std::filesystem::path> cache_folder();

}  // namespace platform
