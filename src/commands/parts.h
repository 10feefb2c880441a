#pragma once
// The client's parts (main, chat, day, studio) as the launcher and the start-up choices see
// them.
#include "commands/context.h"
#include "framework/invoke.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl::commands {

struct PartRow {
    std::string_view key;           // also the label of the part's window
    std::string_view display_name;  // the window title
    std::string_view start_path;
    std::string_view name;          // the launcher's short name
    std::string_view blurb;
};

std::span<const PartRow> part_table();
// "main", "chat", "day", "studio", and labels beginning "doc-" or "mail-".
bool is_part_label(std::string_view label);
// The row of a label: its own for the four keys, studio for "doc-", chat for "mail-", else main.
const PartRow& part_info(std::string_view label);
// The elements that are exactly a part key, in order, duplicates kept.
std::vector<std::string> keep_part_labels(const std::vector<std::string>& labels);
// One object per part in table order: blurb, key, name, running.
fw::Json launcher_apps(const std::vector<std::string>& running);
// The launcher's view: the running parts of the visible part windows, the settings, the
// waiting update and the client version. Keys come out in byte order.
fw::Json launcher_state_reply(const std::vector<WindowInfo>& windows, bool separate_windows,
                              const LauncherSettings& settings, const std::optional<std::string>& update,
                              std::string_view version);

}  // namespace wl::commands
