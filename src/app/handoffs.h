#pragma once
// Hand-offs to parts of the client that are not built yet. Each is called where its work
// belongs and does nothing until its owner fills it in; callers never look at a result.
#include <string_view>

#include "framework/app.h"

namespace wl::handoff {

// The file verb of "--sync-keep" (always, online, open, link) on a path of the sync folder.
void run_file_verb(fw::App& app, std::string_view verb, std::string_view path);
// A file handed over with "--share" to the share id (chat, mail, item, ask).
void share_file(fw::App& app, std::string_view id, std::string_view path);
// The browser sign-in window for a token of "--browser-signin".
void open_signin_window(fw::App& app, std::string_view token);
// The launcher window, shown when the start-up setting names no part.
void show_launcher(fw::App& app);
// A screen capture, started by the capture key; returns at once.
void capture_start(fw::App& app);

}  // namespace wl::handoff
