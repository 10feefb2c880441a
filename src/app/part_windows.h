#pragma once
// The part windows on screen: making them, opening platform pages in them, what closing them
// does to the remembered session, and the windows a plain start shows. Everything here runs
// on the main thread except open_path_later, which any thread may call.
#include <functional>
#include <string>
#include <string_view>

#include "config/url.h"
#include "framework/app.h"

namespace wl {

// Makes the part window `label` for `address`: it starts on the local start page, which goes
// on to the address once the platform answers. Does nothing when a window of that label
// exists already (it is not shown, navigated or recorded).
void create_part_window(fw::App& app, const std::string& label, const config::Url& address);

// Opens a platform page path in the window that owns it, making the window when needed.
// Nothing happens for a path that does not stay on the platform's scheme, host and port.
void open_path(fw::App& app, std::string_view page_path);

// open_path from any thread: posted to the main thread through a short-lived thread, so it
// runs after the caller's current main-thread work. Dropped when the application is gone.
void open_path_later(fw::App& app, std::string page_path);

// Brings the window of one of the four parts forward, opening it at the part's start page
// when there is none. Other labels do nothing.
void show_part(fw::App& app, std::string_view part);

// The session follows a part window opening or closing (separate-window mode only, frozen
// once the user quits); settings.json is written when the list changed.
void record_session_part(fw::App& app, std::string_view label, bool open);

// The windows a plain start shows, as the start-up setting asks.
void open_startup_windows(fw::App& app);

// Stores the window mode, destroys every window and makes the main window anew, at its
// current page when that page is the main part's, else at the dashboard.
void apply_separate_windows(fw::App& app, bool on);

// Makes the main window at `page_path` on the platform (the platform address itself when the
// path does not resolve).
void reload_main_window(fw::App& app, std::string_view page_path);

// Runs f on a later turn of the main loop with the application, unless the application has
// gone by then; posted from a short-lived thread of its own unless `from_thread` is false.
void post_to_app(fw::App& app, std::function<void(fw::App&)> f, bool from_thread = true);

}  // namespace wl
