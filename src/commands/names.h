#pragma once
// The page commands by name, and how each one runs.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace wl::commands {

enum class Command {
    browser_signin, capture_close, capture_pin, capture_pin_get, capture_screen, capture_start,
    capture_windows, close_window, install_update, launcher_focus, launcher_open, launcher_state,
    lf_changes, lf_free, lf_info, lf_keep, lf_open, lf_put, lf_read, lf_status, lf_synced,
    nearby_close, nearby_connect, nearby_poll, nearby_send, nearby_start, nearby_stop, notify,
    open_browser, open_launcher, open_part, set_startup, share_bytes, share_take,
    sync_change_folder, sync_flow_keep, sync_info, sync_now, sync_open_folder, sync_open_rel,
    sync_pause, sync_set_background, sync_set_key, sync_set_limit, sync_set_on_demand, sync_window,
};

inline constexpr std::size_t kCommandCount = 46;

// Inline and wrapper commands run on the main thread before the dispatcher returns; a task
// runs on the async runtime and answers when it ends.
enum class RunMode { inline_, wrapper, task };

// The command called by exactly this name (bytes compared as they are), or none.
std::optional<Command> find_command(std::string_view name);
std::string_view command_name(Command c);
RunMode run_mode(Command c);

}  // namespace wl::commands
