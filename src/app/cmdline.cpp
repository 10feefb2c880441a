/*
 * Turns the argument list into decisions about windows and hand-overs. The option readers share
 * one lookup that finds an option and copies out its values. Two deciders, one for a first start
 * and one for a launch forwarded to the running client, try those readers in a fixed order and
 * take the first that matches. Nothing is kept between calls.
 */
#include "app/cmdline.h"

#include <algorithm>

namespace wl {
namespace {

// The `count` values after the first `option`, or nothing when fewer follow.
std::optional<std::vector<std::string>> values_after(const std::vector<std::string>& args, std::string_view option, std::size_t count) {
    auto it = std::find(args.begin(), args.end(), option);
    // The count excludes the option itself: for {program, "--share", "chat"} it is 3 - 1 - 1 = 1,
    // fewer than the two wanted, so the option is absent. Values are not inspected, so one that
    // looks like an option is taken as a value.
    if (it == args.end() || static_cast<std::size_t>(args.end() - it - 1) < count) return std::nullopt;
    return std::vector<std::string>(it + 1, it + 1 + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

const PartInfo* open_arg_part(const std::vector<std::string>& args) {
    auto v = values_after(args, "--open", 1);
    if (!v) return nullptr;
    for (const auto& row : part_table())
        if (row.label == (*v)[0]) return &row;
    return nullptr;
}

bool has_background_flag(const std::vector<std::string>& args) { return std::ranges::find(args, "--background") != args.end(); }

std::optional<SyncKeepArgs> sync_keep_args(const std::vector<std::string>& args) {
    auto v = values_after(args, "--sync-keep", 2);
    if (!v) return std::nullopt;
    return SyncKeepArgs{std::move((*v)[0]), std::move((*v)[1])};
}

std::optional<ShareArgs> share_args(const std::vector<std::string>& args) {
    auto v = values_after(args, "--share", 2);
    if (!v) return std::nullopt;
    return ShareArgs{std::move((*v)[0]), std::move((*v)[1])};
}

std::optional<std::string> browser_signin_arg(const std::vector<std::string>& args) {
    auto v = values_after(args, "--browser-signin", 1);
    if (!v) return std::nullopt;
    return std::move((*v)[0]);
}

FirstStart first_start_windows(const std::vector<std::string>& args) {
    if (has_background_flag(args) || sync_keep_args(args) || share_args(args) || browser_signin_arg(args))
        return {FirstWindows::none, {}};
    // A part name that matches no row gives nullptr, as a missing option does, so it leads to the
    // start-up windows.
    const PartInfo* part = open_arg_part(args);
    if (!part) return {FirstWindows::startup_windows, {}};
    return {part->label == "main" ? FirstWindows::create_main : FirstWindows::open_path, std::string(part->start_path)};
}

// The background flag is tested after the hand-overs, so it never suppresses them, but before
// "--open", which it overrides.
SecondLaunch second_launch_action(const std::vector<std::string>& args) {
    if (auto k = sync_keep_args(args)) return {SecondLaunchAction::run_file_verb, std::move(k->verb), std::move(k->path)};
    if (auto s = share_args(args)) return {SecondLaunchAction::share_file, std::move(s->id), std::move(s->path)};
    if (auto t = browser_signin_arg(args)) return {SecondLaunchAction::open_signin_window, std::move(*t), {}};
    if (has_background_flag(args)) return {SecondLaunchAction::nothing, {}, {}};
    if (const PartInfo* part = open_arg_part(args))
        return {SecondLaunchAction::open_path, std::string(part->start_path), {}};
    return {SecondLaunchAction::startup_windows, {}, {}};
}

}  // namespace wl
