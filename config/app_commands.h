#pragma once
// The application's 46 page commands: one row each, the only list of them. The dispatcher's
// command numbers, its by-length lookup and its run modes, and the access table's grants are
// all read from these rows, so adding a command means adding a row here and its reading in
// the dispatcher (which the build checks against this table).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wl::config {

// Inline and wrapper commands run on the main thread before the dispatcher returns; a task
// runs on the async runtime and answers when it ends.
enum class RunMode : std::uint8_t { inline_, wrapper, task };

// Who may call a command besides the client's own pages, which may call them all.
enum class CommandAccess : std::uint8_t {
    local_only,      // only the launcher and sync pages
    platform_pages,  // also the platform's pages
    runtime_rule,    // also the pages of a platform address outside the platform's domain
};

struct AppCommand {
    std::string_view name;
    RunMode run;
    CommandAccess access;
};

namespace app_command_rows {
using enum RunMode;
using enum CommandAccess;
// In byte order of the names: a command's number is its row.
inline constexpr std::array<AppCommand, 46> kAppCommands{{
    {"browser_signin", wrapper, platform_pages},
    {"capture_close", wrapper, runtime_rule},
    {"capture_pin", inline_, runtime_rule},
    {"capture_pin_get", inline_, runtime_rule},
    {"capture_screen", task, runtime_rule},
    {"capture_start", wrapper, runtime_rule},
    {"capture_windows", inline_, runtime_rule},
    {"close_window", wrapper, runtime_rule},
    {"install_update", wrapper, local_only},
    {"launcher_focus", wrapper, local_only},
    {"launcher_open", inline_, local_only},
    {"launcher_state", inline_, local_only},
    {"lf_changes", inline_, platform_pages},
    {"lf_free", wrapper, platform_pages},
    {"lf_info", inline_, platform_pages},
    {"lf_keep", wrapper, platform_pages},
    {"lf_open", wrapper, platform_pages},
    {"lf_put", wrapper, platform_pages},
    {"lf_read", wrapper, platform_pages},
    {"lf_status", wrapper, platform_pages},
    {"lf_synced", wrapper, platform_pages},
    {"nearby_close", wrapper, runtime_rule},
    {"nearby_connect", wrapper, runtime_rule},
    {"nearby_poll", wrapper, runtime_rule},
    {"nearby_send", wrapper, runtime_rule},
    {"nearby_start", task, runtime_rule},
    {"nearby_stop", wrapper, runtime_rule},
    {"notify", inline_, runtime_rule},
    {"open_browser", inline_, platform_pages},
    {"open_launcher", wrapper, runtime_rule},
    {"open_part", inline_, runtime_rule},
    {"set_startup", inline_, local_only},
    {"share_bytes", wrapper, platform_pages},
    {"share_take", wrapper, platform_pages},
    {"sync_change_folder", task, platform_pages},
    {"sync_flow_keep", wrapper, platform_pages},
    {"sync_info", wrapper, platform_pages},
    {"sync_now", inline_, platform_pages},
    {"sync_open_folder", inline_, platform_pages},
    {"sync_open_rel", wrapper, local_only},
    {"sync_pause", wrapper, platform_pages},
    {"sync_set_background", inline_, platform_pages},
    {"sync_set_key", wrapper, platform_pages},
    {"sync_set_limit", wrapper, platform_pages},
    {"sync_set_on_demand", task, local_only},
    {"sync_window", wrapper, local_only},
}};
}  // namespace app_command_rows

using app_command_rows::kAppCommands;

// The row of the command called by exactly this name, for use in constant expressions: an
// unknown name does not compile.
consteval std::size_t app_command_index(std::string_view name) {
    for (std::size_t i = 0; i < kAppCommands.size(); ++i)
        if (kAppCommands[i].name == name) return i;
    throw "no app command of this name";
}

static_assert(std::is_sorted(kAppCommands.begin(), kAppCommands.end(),
                             [](const AppCommand& a, const AppCommand& b) { return a.name < b.name; }),
              "rows in byte order of their names, each name once");
static_assert(std::adjacent_find(kAppCommands.begin(), kAppCommands.end(), [](const AppCommand& a,
                                                                             const AppCommand& b) {
                  return a.name == b.name;
              }) == kAppCommands.end());

}  // namespace wl::config
