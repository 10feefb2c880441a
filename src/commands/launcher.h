#pragma once
// The launcher's view of the client's parts (main, chat, day, studio), built on the part
// table.
#include "commands/context.h"
#include "framework/invoke.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::commands {

// One object per part in table order: blurb, key, name, running.
fw::Json launcher_apps(const std::vector<std::string>& running);
// The launcher's view: the running parts of the visible part windows, the settings, the
// waiting update and the client version. Keys come out in byte order.
fw::Json launcher_state_reply(const std::vector<WindowInfo>& windows, bool separate_windows,
                              const LauncherSettings& settings, const std::optional<std::string>& update,
                              std::string_view version);

}  // namespace wl::commands
