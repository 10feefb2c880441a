/*
 * Puts folder paths together from environment variables through two helpers: env_path reads one
 * variable, and xdg falls back to a folder under HOME. The public functions append their own
 * subfolder where they have one and pass on nothing when no base is found. No folder is created or
 * checked for existence.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name, bool must_be_absolute) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (must_be_absolute && !p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> xdg(const char* name, std::string_view home_default) {
    if (auto p = env_path(name, true)) return p;
    // Reached for a relative XDG value as well; HOME itself is taken even when relative.
    if (auto home = env_path("HOME", false)) return *home / home_default;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() {
    if (auto p = env_path("APPDATA", false)) return p;
    return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> profile_folder() {
    if (auto p = env_path("USERPROFILE", false)) return p;
    return env_path("HOME", false);
}

std::optional<std::filesystem::path> start_menu_programs() {
    auto data = xdg("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "applications";
}

std::optional<std::filesystem::path> startup_folder() {
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    return *config / "autostart";
}

std::vector<std::filesystem::path> application_folders() {
    std::vector<std::filesystem::path> out;
    if (auto own = start_menu_programs()) out.push_back(*own);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/";
    while (!list.empty()) {
        const auto colon = list.find(':');
        // An empty entry, as between the colons of "/a::/b", gives an empty path, which is not
        // absolute and is skipped.
        const std::filesystem::path dir(list.substr(0, colon));
        if (dir.is_absolute()) out.push_back(dir / "applications");
        // After the last entry the list becomes empty, which ends the loop.
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return out;
}

std::optional<std::filesystem::path> cache_folder() { return xdg("XDG_CACHE_HOME", ".cache"); }

}  // namespace platform
