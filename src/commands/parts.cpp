/*
 * Holds the fixed table of the client's parts and answers questions about window labels from it. A
 * label is either a part key or a document or mail label that part_info maps to its owning part.
 * The launcher functions build on this: visible windows become part keys, and each table row is
 * marked as running or not.
 */
#include "commands/parts.h"

#include <algorithm>
#include <array>

namespace wl::commands {

namespace {
// The order matters twice: the launcher lists parts in it, and part_info picks rows by index, 0
// for main, 1 for chat and 3 for studio.
constexpr std::array<PartRow, 4> kParts{{
    {"main", "Weftlane", "/dashboard", "Weftlane", "Your workspace, flows and business tools"},
    {"chat", "Weftlane Messenger", "/dashboard/chat", "Messenger", "Chat and email"},
    {"day", "Weftlane My day", "/dashboard/day", "My day", "Tasks, calendar and time"},
    {"studio", "Weftlane Studio", "/dashboard/studio", "Studio", "Documents, designs and creative work"},
}};

bool is_part_key(std::string_view s) {
    return std::ranges::any_of(kParts, [&](const PartRow& r) { return r.key == s; });
}
}  // namespace

std::span<const PartRow> part_table() { return kParts; }

// Wider than is_part_key: "doc-7" passes here but is not a key, so keep_part_labels drops it.
bool is_part_label(std::string_view label) {
    return is_part_key(label) || label.starts_with("doc-") || label.starts_with("mail-");
}

// The reference points into the constant table and stays valid for the whole run. An unknown label
// also yields main, so test is_part_label first where that matters.
const PartRow& part_info(std::string_view label) {
    for (const auto& r : kParts)
        if (r.key == label) return r;
    if (label.starts_with("doc-")) return kParts[3];
    if (label.starts_with("mail-")) return kParts[1];
    return kParts[0];
}

std::vector<std::string> keep_part_labels(const std::vector<std::string>& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels)
        if (is_part_key(l)) out.push_back(l);
    return out;
}

fw::Json launcher_apps(const std::vector<std::string>& running) {
    fw::Json apps = fw::Json::array();
    for (const auto& r : kParts) {
        bool on = std::ranges::find(running, r.key) != running.end();
        apps.push_back({{"blurb", r.blurb}, {"key", r.key}, {"name", r.name}, {"running", on}});
    }
    return apps;
}

fw::Json launcher_state_reply(const std::vector<WindowInfo>& windows, bool separate_windows,
                              const LauncherSettings& settings, const std::optional<std::string>& update,
                              std::string_view version) {
    std::vector<std::string> running;
    for (const auto& w : windows) {
        if (!is_part_label(w.label) || !w.visible.value_or(false)) continue;
        // With separate windows, visible "doc-1" and "doc-2" both give "studio", which is added
        // once; otherwise both give "main".
        std::string key(separate_windows ? part_info(w.label).key : std::string_view("main"));
        if (std::ranges::find(running, key) == running.end()) running.push_back(std::move(key));
    }
    fw::Json reply = fw::Json::object();
    reply["apps"] = launcher_apps(running);
    reply["autostart"] = settings.autostart;
    reply["selected"] = settings.selected;
    reply["separate"] = settings.separate_windows;
    reply["startup"] = settings.startup;
    // The key is present even when no update waits; its value is then null.
    reply["update"] = update ? fw::Json(*update) : fw::Json(nullptr);
    reply["version"] = version;
    return reply;
}

}  // namespace wl::commands
