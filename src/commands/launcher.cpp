/*
 * Builds the JSON that describes the launcher: launcher_state_reply reduces the window list to the
 * distinct keys of running parts, and launcher_apps compares each row of the part table with those
 * keys.
 */
#include "commands/launcher.h"

#include "config/parts.h"

#include <algorithm>

namespace wl::commands {

fw::Json launcher_apps(const std::vector<std::string>& running) {
    fw::Json apps = fw::Json::array();
    for (const auto& r : config::part_table()) {
        const auto entry = config::part_launcher_entry(r.label);
        bool on = std::ranges::find(running, r.label) != running.end();
        apps.push_back({{"blurb", entry.blurb}, {"key", r.label}, {"name", entry.name}, {"running", on}});
    }
    return apps;
}

fw::Json launcher_state_reply(const std::vector<WindowInfo>& windows, bool separate_windows,
                              const LauncherSettings& settings, const std::optional<std::string>& update,
                              std::string_view version) {
    std::vector<std::string> running;
    for (const auto& w : windows) {
        // A window whose visibility is unknown counts as hidden.
        if (!config::is_part_label(w.label) || !w.visible.value_or(false)) continue;
        // Without separate windows, any visible part window counts as "main", so a visible "chat"
        // window marks main as running and leaves chat off. The argument decides this, while the
        // "separate" field below reports the stored setting.
        std::string key(separate_windows ? config::part_info(w.label).label : std::string_view("main"));
        if (std::ranges::find(running, key) == running.end()) running.push_back(std::move(key));
    }
    fw::Json reply = fw::Json::object();
    reply["apps"] = launcher_apps(running);
    reply["autostart"] = settings.autostart;
    reply["selected"] = settings.selected;
    reply["separate"] = settings.separate_windows;
    reply["startup"] = settings.startup;
    reply["update"] = update ? fw::Json(*update) : fw::Json(nullptr);
    reply["version"] = version;
    return reply;
}

}  // namespace wl::commands
