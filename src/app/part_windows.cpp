/*
 * Makes and steers the windows that show platform pages and keeps the remembered session in step
 * with them. open_path turns a page path into a label and an address, then makes that window or
 * navigates and raises the existing one; show_part looks for a window of the part first and falls
 * back to open_path. Work for a later turn of the main loop goes through post_to_app. Openings and
 * closings are reported to record_session_part, which ignores them in one-window mode and during a
 * quit.
 */
#include "app/part_windows.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "app/handoffs.h"
#include "app/open_path.h"
#include "app/parts.h"
#include "app/platform_url.h"
#include "app/session.h"
#include "app/settings.h"
#include "app/window_rules.h"
#include "framework/main_thread.h"
#include "platform/shell.h"

namespace wl {

namespace {

// Lives in the application's state registry, so it goes when the application goes; posted
// work holds it weakly and is dropped once it is gone.
struct AppHandle {
    fw::App* app;
};

std::shared_ptr<SettingsState> settings_of(fw::App& app) { return app.state<SettingsState>(); }

bool separate_mode(fw::App& app) {
    auto s = settings_of(app);
    // Without a settings state the mode counts as separate, although record_session_part then
    // records nothing.
    return s ? separate_windows_on(*s) : true;
}

// Showing comes before focusing because the window may be hidden, as the main window is after a
// close request.
void bring_forward(fw::Window& w) {
    w.unminimize();
    w.show();
    w.focus();
}

void on_main_window_event(fw::App& app, fw::Window& w, fw::WindowEvent& ev) {
    if (ev.kind != fw::WindowEvent::Kind::close_requested) return;
    // The main window is never closed by the user: the client stays in the tray.
    ev.prevent_close = true;
    w.hide();
    record_session_part(app, "main", false);
}

void on_part_window_event(fw::App& app, const std::string& label, std::string_view part, fw::WindowEvent& ev) {
    if (ev.kind != fw::WindowEvent::Kind::destroyed) return;
    // Several windows can stand for one part, so closing one of them leaves the part recorded
    // while another is still open.
    if (part_still_open(app.window_labels(), label, part)) return;
    record_session_part(app, part, false);
}

}  // namespace

void post_to_app(fw::App& app, std::function<void(fw::App&)> f, bool from_thread) {
    if (!app.state<AppHandle>()) app.manage<AppHandle>(AppHandle{&app});
    // The state registry owns the handle and the posted work only observes it, so a late run finds
    // nothing to lock instead of a dangling application pointer.
    std::weak_ptr<AppHandle> handle = app.state<AppHandle>();
    auto run = [handle, f = std::move(f)] {
        if (auto h = handle.lock()) f(*h->app);
    };
    if (!from_thread) {
        fw::run_on_main_thread(std::move(run));
        return;
    }
    // The thread is detached and nobody waits for it; run owns everything it needs.
    std::thread([run = std::move(run)]() mutable { fw::run_on_main_thread(std::move(run)); }).detach();
}

void record_session_part(fw::App& app, std::string_view label, bool open) {
    // Windows destroyed during a quit would otherwise be taken off the session that the next start
    // reads.
    if (quitting()) return;
    auto settings = settings_of(app);
    if (!settings || !separate_windows_on(*settings)) return;
    // A broken settings lock skips the write, as every settings writer does.
    (void)settings->with([&](Settings& s) {
        if (record_session_change(s.session, label, open, true, quitting())) save_settings(s);
    });
}

void create_part_window(fw::App& app, const std::string& label, const config::Url& address) {
    const bool separate = separate_mode(app);
    if (app.window(label)) return;
    const PartWindowLook look = part_window_look(label);
    // In one-window mode the icon and application id come from the first table row, whatever the
    // label.
    const PartInfo& row = separate ? part_info(label) : part_table().front();

    fw::WindowOptions o;
    o.label = label;
    o.url = "index.html";
    o.title = std::string(look.title);
    o.width = look.width;
    o.height = look.height;
    o.min_width = look.min_width;
    o.min_height = look.min_height;
    o.decorations = false;
    // The window loads the local index.html; the platform address reaches that page only through
    // this start script.
    o.start_scripts = {part_start_script(address.serialize(), label, separate)};
    o.background = fw::Color{248, 250, 252, 255};
    o.drag_drop = false;
    o.icon.assign(row.icon.begin(), row.icon.end());
    o.on_navigation = part_navigation_policy(app, label);
    o.on_load_failed = offline_redirect(app);
    o.popups = true;
    auto made = app.create_window(o);
    if (!made) return;
    auto& w = **made;
    if (GtkWidget* native = w.native()) platform::set_window_app_id(GTK_WINDOW(native), row.app_id);
    if (label == "main") {
        w.on_event([&app](fw::Window& win, fw::WindowEvent& ev) { on_main_window_event(app, win, ev); });
    } else {
        // The handler runs when the window is destroyed, so it keeps its own copy of the part's
        // name. The application is captured by reference and must outlive the window.
        std::string part(part_info(label).label);
        w.on_event([&app, label, part](fw::Window&, fw::WindowEvent& ev) { on_part_window_event(app, label, part, ev); });
    }
    record_session_part(app, separate ? part_info(label).label : "main", true);
}

void open_path(fw::App& app, std::string_view page_path) {
    auto target = open_path_target(separate_mode(app), page_path, platform_url());
    if (!target) return;
    auto w = app.window(target->label);
    if (!w) {
        create_part_window(app, target->label, target->address);
        return;
    }
    if (navigate_existing(*target, page_path, config::parse_url(w->webview().url())))
        w->webview().navigate(target->address.serialize());
    bring_forward(*w);
    // Recorded even for an existing window, because the main window may have been hidden and
    // recorded as closed.
    record_session_part(app, part_info(target->label).label, true);
}

void open_path_later(fw::App& app, std::string page_path) {
    post_to_app(app, [path = std::move(page_path)](fw::App& a) { open_path(a, path); });
}

void show_part(fw::App& app, std::string_view part) {
    if (part != "main" && part != "chat" && part != "day" && part != "studio") return;
    // In one-window mode every part is looked up as "main", so an existing main window is only
    // raised and keeps its page.
    std::shared_ptr<fw::Window> w = app.window(separate_mode(app) ? part : "main");
    if (!w) {
        // A document window stands for the studio, a mail window for the chat.
        for (const auto& l : app.window_labels()) {
            if (is_part_label(l) && part_info(l).label == part && separate_mode(app)) {
                w = app.window(l);
                if (w) break;
            }
        }
    }
    if (!w) {
        open_path(app, part == "main" ? std::string_view("/") : part_info(part).start_path);
        return;
    }
    bring_forward(*w);
    record_session_part(app, part, true);
}

void open_startup_windows(fw::App& app) {
    std::optional<std::vector<std::string>> parts;
    if (auto settings = settings_of(app)) {
        auto r = settings->with([](Settings& s) { return startup_parts(s.startup, s.session, s.selected); });
        if (r) parts = *r;
    }
    // Reached with nothing when startup_parts names no list, and also when the settings are
    // missing or their lock is broken; an empty list instead opens no window.
    if (!parts) {
        handoff::show_launcher(app);
        return;
    }
    for (const auto& p : *parts) show_part(app, p);
}

void apply_separate_windows(fw::App& app, bool on) {
    if (auto settings = settings_of(app)) {
        // A broken settings lock skips the write, as every settings writer does.
        (void)settings->with([&](Settings& s) {
            // Stored before the windows go, since their destroy handlers read the mode: once it is
            // off, these closings leave the session alone.
            s.separate_windows = on;
            save_settings(s);
        });
    }
    std::optional<config::Url> current;
    // The page must be read while the main window still exists.
    if (auto main = app.window("main")) current = config::parse_url(main->webview().url());
    std::string path = main_reopen_path(current, platform_url());
    for (const auto& l : app.window_labels())
        if (auto w = app.window(l)) w->destroy();
    // Posted for a later turn because create_part_window does nothing while a window labelled
    // "main" is still there.
    post_to_app(app, [path = std::move(path)](fw::App& a) { reload_main_window(a, path); });
}

void reload_main_window(fw::App& app, std::string_view page_path) {
    const config::Url platform = platform_url();
    create_part_window(app, "main", config::resolve_url(platform, page_path).value_or(platform));
}

}  // namespace wl
