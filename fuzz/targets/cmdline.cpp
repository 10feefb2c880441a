// The command-line readers over an argument list (NUL separates arguments; the first is the
// program). Whatever a reader hands on is one of the arguments as it stands, and a
// background start opens no window.
#include "app/cmdline.h"

#include "fuzz/target.h"

#include <algorithm>
#include <string>
#include <vector>

WL_FUZZ_TARGET(cmdline) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const auto end = input.find('\0', start);
        args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto given = [&](const std::string& s) { return std::find(args.begin(), args.end(), s) != args.end(); };

    if (auto k = wl::sync_keep_args(args)) WL_FUZZ_CHECK(given(k->verb) && given(k->path));
    if (auto s = wl::share_args(args)) WL_FUZZ_CHECK(given(s->id) && given(s->path));
    if (auto b = wl::browser_signin_arg(args)) WL_FUZZ_CHECK(given(*b));
    if (wl::open_arg_part(args)) WL_FUZZ_CHECK(given("--open"));
    const auto first = wl::first_start_windows(args);
    if (wl::has_background_flag(args)) WL_FUZZ_CHECK(first.windows == wl::FirstWindows::none);
    const auto second = wl::second_launch_action(args);
    using A = wl::SecondLaunchAction;
    if (second.action == A::run_file_verb || second.action == A::share_file)
        WL_FUZZ_CHECK(given(second.first) && given(second.second));
    if (second.action == A::open_signin_window) WL_FUZZ_CHECK(given(second.first));
}
