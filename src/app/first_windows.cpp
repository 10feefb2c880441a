#include "app/first_windows.h"

#include "app/cmdline.h"
#include "app/handoffs.h"
#include "app/part_windows.h"
#include "app/platform_url.h"

namespace wl {

void open_first_windows(fw::App& app, const std::vector<std::string>& args) {
    const FirstStart start = first_start_windows(args);
    switch (start.windows) {
        case FirstWindows::none: return;
        case FirstWindows::create_main: {
            const config::Url platform = platform_url();
            create_part_window(app, "main", config::resolve_url(platform, start.path).value_or(platform));
            return;
        }
        case FirstWindows::open_path: open_path(app, start.path); return;
        case FirstWindows::startup_windows: open_startup_windows(app); return;
    }
}

void on_second_launch(fw::App& app, const fw::LaunchRequest& request) {
    const SecondLaunch launch = second_launch_action(request.args);
    switch (launch.action) {
        case SecondLaunchAction::run_file_verb: handoff::run_file_verb(app, launch.first, launch.second); return;
        case SecondLaunchAction::share_file: handoff::share_file(app, launch.first, launch.second); return;
        case SecondLaunchAction::open_signin_window: handoff::open_signin_window(app, launch.first); return;
        case SecondLaunchAction::nothing: return;
        case SecondLaunchAction::open_path: open_path_later(app, launch.first); return;
        case SecondLaunchAction::startup_windows: post_to_app(app, open_startup_windows); return;
    }
}

}  // namespace wl
