#pragma once
// Bodies of the commands that this module answers itself: navigation, start-up and launcher
// choices, and the window hand-overs. Window work is posted to the main thread and runs after
// the reply.
#include "commands/context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wl::commands {

inline constexpr std::uint64_t kMinLimit = 536870912;       // 512 MiB
inline constexpr std::uint64_t kMaxLimit = 2199023255552;   // 2 TiB
std::uint64_t bound_limit(std::uint64_t bytes);
bool is_platform_page_path(std::string_view path);

fw::Reply open_part(AppHandle app, const std::string& path);
fw::Reply open_browser(AppHandle app, const std::string& url);
fw::Reply set_startup(AppHandle app, const std::string& startup, const std::vector<std::string>& selected,
                      bool autostart);
fw::Reply sync_set_background(AppHandle app, bool on);
fw::Reply launcher_open(AppHandle app, const CallingWindow& window, const std::vector<std::string>& keys,
                        bool remember);
fw::Reply launcher_state(AppHandle app);
fw::Reply sync_now(AppHandle app);
fw::Reply close_window(const CommandContext& ctx, const CallingWindow& window);
fw::Reply launcher_focus(AppHandle app, const std::string& key);
fw::Reply open_launcher(AppHandle app);
fw::Reply install_update(AppHandle app);
fw::Reply sync_window(AppHandle app, const std::string& which);
fw::Reply sync_set_limit(AppHandle app, StateRef<states::Local> local, std::uint64_t bytes);

}  // namespace wl::commands
