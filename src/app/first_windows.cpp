/*
 * Gives the client its main window, raising the existing one or creating it when there is none. A
 * start with a background flag or something to hand over opens nothing here. Creation needs a
 * target address first, then takes its size and title from the part's look and its page from a
 * bundled file.
 */
#include "app/first_windows.h"

#include "app/cmdline.h"
#include "app/parts.h"
#include "app/platform_url.h"
#include "app/settings.h"
#include "config/url.h"
#include "framework/log.h"

namespace wl {

namespace {

void show_or_create_main(fw::App& app) {
    if (auto w = app.window("main")) {
        w->unminimize();
        w->show();
        w->focus();
        return;
    }
    auto target = config::resolve_url(platform_url(), "/dashboard");
    if (!target) {
        fw::log_line("the platform address cannot take the path /dashboard; no window opened");
        return;
    }
    // Separate windows are assumed when the settings state is not registered.
    bool separate = true;
    if (auto settings = app.state<SettingsState>()) separate = separate_windows_on(*settings);
    PartWindowLook look = part_window_look("main");
    fw::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.title = std::string(look.title);
    o.width = look.width;
    o.height = look.height;
    o.min_width = look.min_width;
    o.min_height = look.min_height;
    o.center = true;
    o.decorations = false;
    // The window loads the local index.html, and the platform address reaches it only through this
    // script, along with the label and the window mode.
    o.start_scripts.push_back(part_start_script(target->serialize(), "main", separate));
    auto made = app.create_window(o);
    if (!made) fw::log_line("the main window could not be made: " + made.error());
}

}  // namespace

void open_first_windows(fw::App& app, const std::vector<std::string>& args) {
    if (has_background_flag(args) || sync_keep_args(args) || share_args(args) || browser_signin_arg(args)) return;
    show_or_create_main(app);
}

void on_second_launch(fw::App& app, const fw::LaunchRequest&) { show_or_create_main(app); }

}  // namespace wl
