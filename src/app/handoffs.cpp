/*
 * Connects callers to the features that do the work, most of them by a plain forward; the file
 * verb also gets callbacks into the application, and a capture starts only when its services
 * exist.
 */
#include "app/handoffs.h"

#include "app/launcher_window.h"
#include "app/part_windows.h"
#include "app/platform_url.h"
#include "app/share.h"
#include "app/signin.h"
#include "app/slots.h"
#include "capture/window.h"
#include "localfiles/local.h"
#include "sync/verbs.h"

namespace wl::handoff {

void run_file_verb(fw::App& app, std::string_view verb, std::string_view path) {
    auto sync = app.state<sync::Sync>();
    auto local = app.state<localfiles::Local>();
    if (!sync || !local) return;
    fw::App* a = &app;
    sync::FileVerbLinks links;
    // The callback keeps a plain pointer to the application, which must outlive any use of it.
    links.open_path_later = [a](const std::string& page) { open_path_later(*a, page); };
    links.platform_address = [] { return platform_url().serialize(); };
    links.copy_text = [](const std::string& text) { (void)slots::copy_text(text); };
    sync::run_file_verb(*sync, *local, verb, path, links);
}
// The wl:: prefix matters: without it the name would resolve to this very function, which would
// call itself without end.
void share_file(fw::App& app, std::string_view id, std::string_view path) { wl::share_file(app, id, path); }
void open_signin_window(fw::App& app, std::string_view token) { wl::open_signin_window(app, token); }
void show_launcher(fw::App& app) { wl::show_launcher(app); }
void capture_start(fw::App& app) {
    if (auto s = capture::services(app)) capture::capture_start(s);
}

}  // namespace wl::handoff
