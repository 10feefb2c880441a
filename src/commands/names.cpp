#include "commands/names.h"

#include <span>

namespace wl::commands {

namespace {

using C = Command;

constexpr std::array<std::string_view, kCommandCount> kNames{
    "browser_signin", "capture_close", "capture_pin", "capture_pin_get", "capture_screen", "capture_start",
    "capture_windows", "close_window", "install_update", "launcher_focus", "launcher_open", "launcher_state",
    "lf_changes", "lf_free", "lf_info", "lf_keep", "lf_open", "lf_put", "lf_read", "lf_status", "lf_synced",
    "nearby_close", "nearby_connect", "nearby_poll", "nearby_send", "nearby_start", "nearby_stop", "notify",
    "open_browser", "open_launcher", "open_part", "set_startup", "share_bytes", "share_take",
    "sync_change_folder", "sync_flow_keep", "sync_info", "sync_now", "sync_open_folder", "sync_open_rel",
    "sync_pause", "sync_set_background", "sync_set_key", "sync_set_limit", "sync_set_on_demand", "sync_window",
};

// Candidates grouped by name length, so a call compares at most eight names and never
// allocates.
constexpr C k6[] = {C::notify, C::lf_put};
constexpr C k7[] = {C::lf_info, C::lf_read, C::lf_keep, C::lf_free, C::lf_open};
constexpr C k8[] = {C::sync_now};
constexpr C k9[] = {C::open_part, C::lf_status, C::lf_synced, C::sync_info};
constexpr C k10[] = {C::lf_changes, C::sync_pause, C::share_take};
constexpr C k11[] = {C::set_startup, C::nearby_stop, C::nearby_send, C::nearby_poll,
                     C::sync_window, C::share_bytes, C::capture_pin};
constexpr C k12[] = {C::open_browser, C::close_window, C::nearby_start, C::nearby_close, C::sync_set_key};
constexpr C k13[] = {C::launcher_open, C::open_launcher, C::sync_open_rel, C::capture_start, C::capture_close};
constexpr C k14[] = {C::launcher_state, C::launcher_focus, C::install_update, C::nearby_connect,
                     C::sync_flow_keep, C::sync_set_limit, C::browser_signin, C::capture_screen};
constexpr C k15[] = {C::capture_windows, C::capture_pin_get};
constexpr C k16[] = {C::sync_open_folder};
constexpr C k18[] = {C::sync_change_folder, C::sync_set_on_demand};
constexpr C k19[] = {C::sync_set_background};

std::span<const C> of_length(std::size_t n) {
    switch (n) {
        case 6: return k6;
        case 7: return k7;
        case 8: return k8;
        case 9: return k9;
        case 10: return k10;
        case 11: return k11;
        case 12: return k12;
        case 13: return k13;
        case 14: return k14;
        case 15: return k15;
        case 16: return k16;
        case 18: return k18;
        case 19: return k19;
        default: return {};
    }
}

}  // namespace

std::optional<Command> find_command(std::string_view name) {
    for (C c : of_length(name.size()))
        if (kNames[static_cast<std::size_t>(c)] == name) return c;
    return std::nullopt;
}

std::string_view command_name(Command c) { return kNames[static_cast<std::size_t>(c)]; }

RunMode run_mode(Command c) {
    switch (c) {
        case C::nearby_start:
        case C::capture_screen:
        case C::sync_set_on_demand:
        case C::sync_change_folder:
            return RunMode::task;
        case C::capture_pin:
        case C::capture_pin_get:
        case C::capture_windows:
        case C::launcher_open:
        case C::launcher_state:
        case C::lf_changes:
        case C::lf_info:
        case C::notify:
        case C::open_browser:
        case C::open_part:
        case C::set_startup:
        case C::sync_now:
        case C::sync_open_folder:
        case C::sync_set_background:
            return RunMode::inline_;
        default:
            return RunMode::wrapper;
    }
}

}  // namespace wl::commands
