#include "app/handoffs.h"

#include "app/launcher_window.h"
#include "app/share.h"
#include "app/signin.h"
#include "capture/window.h"

namespace wl::handoff {

void run_file_verb(fw::App&, std::string_view, std::string_view) {}
void share_file(fw::App& app, std::string_view id, std::string_view path) { wl::share_file(app, id, path); }
void open_signin_window(fw::App& app, std::string_view token) { wl::open_signin_window(app, token); }
void show_launcher(fw::App& app) { wl::show_launcher(app); }
void capture_start(fw::App& app) {
    if (auto s = capture::services(app)) capture::capture_start(s);
}

}  // namespace wl::handoff
