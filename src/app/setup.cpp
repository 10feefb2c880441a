/*
 * Takes the built application to a running client in one ordered pass: states, global keys, the
 * prewarm thread, the access rule, the tray, the first windows, then the sync, the files and
 * tokens from the command line, and the updates. The order matters because later steps look up the
 * states registered at the start. A failure to build the tray or to start the sync is returned to
 * the caller, while other steps report to standard error or go on in silence. At the end the sync
 * is stopped before the sync root is disconnected.
 */
#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>

#include "app/context.h"
#include "app/first_windows.h"
#include "app/navigation.h"
#include "app/cmdline.h"
#include "app/handoffs.h"
#include "app/notify.h"
#include "app/platform_url.h"
#include "app/run.h"
#include "app/settings.h"
#include "app/shortcuts.h"
#include "app/slots.h"
#include "app/tray.h"
#include "app/tray_update.h"
#include "app/verbs.h"
#include "base/os_error.h"
#include "capture/services.h"
#include "capture/window.h"
#include "cloudfiles/wrapper.h"
#include "commands/context.h"
#include "config/access.h"
#include "config/description.h"
#include "config/desktop_texts.h"
#include "framework/global_shortcuts.h"
#include "framework/main_thread.h"
#include "localfiles/local.h"
#include "platform/cloud_files.h"
#include "sync/curl_agent.h"
#include "sync/pass_state.h"
#include "sync/ondemand.h"
#include "sync/sync.h"
#include "update/update.h"

namespace wl {

namespace {

void trace(std::string_view step) { trace_setup_step(step); }

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Builds the state of type T inside the application from the arguments and records the name
// afterwards, so a name in the trace means that the state is already registered.
template <class T, class... Args>
void manage(fw::App& app, std::string_view name, Args&&... args) {
    app.manage<T>(std::forward<Args>(args)...);
    trace(name);
}

// The capture and pin windows show platform pages and go only where those may go.
void install_capture(fw::App& app) {
    capture::Environment env;
    // The platform address is asked for at each call and not captured, so the path is joined to
    // whatever platform_url() returns at that moment.
    env.page_address = [](std::string_view path) -> std::optional<std::string> {
        auto joined = config::resolve_url(platform_url(), path);
        if (!joined) return std::nullopt;
        return joined->serialize();
    };
    env.navigation = [](fw::Window&, const fw::NavigationRequest& request) {
        auto url = config::parse_url(request.url);
        // An address that does not parse is denied before allow_navigation is asked, since that
        // check needs a parsed address.
        return url && allow_navigation(*url, platform_url()) ? fw::NavigationDecision::allow
                                                             : fw::NavigationDecision::deny;
    };
    env.version = std::string(config::kVersion);
    capture::install_services(app, std::move(env));
}

// Must run before the rest of setup: a step that finds no state of its type is passed over without
// a message, as the sync block in setup_app shows.
void register_states(fw::App& app, Settings settings) {
    namespace st = commands::states;
    manage<SettingsState>(app, "SettingsState", std::move(settings));
    manage<update::Pending>(app, "update::Pending");
    manage<NotifySeen>(app, "NotifySeen");
    manage<st::Nearby>(app, "NearbyState");
    // The store finds the synchronised folder through the sync state, looked up when asked:
    // the state lives as long as the application that owns the store. It reaches the files
    // beneath files on demand's filter whenever that is mounted over the folder.
    fw::App* a = &app;
    manage<localfiles::Local>(app, "localfiles::Local", localfiles::RootSource([a]() { return sync::sync_root(*a); }),
                              localfiles::FolderReach(&platform::cf::backing_path));
    // The page commands still look the store up under their own stand-in type.
    if constexpr (!std::is_same_v<st::Local, localfiles::Local>) app.manage<st::Local>();
    manage<sync::Sync>(app, "sync::Sync", sync::default_sync_paths());
    manage<st::Share>(app, "share::Pending");
    manage<st::Shot>(app, "capture::Shot");
    manage<st::Pins>(app, "Pins");
    // start_prewarm_thread later fetches these services with capture::services(app), so they have
    // to be installed by then.
    install_capture(app);
}

// A detached thread sleeps for the delay and then posts the work to the main thread, so setup does
// not wait. With the default of 20,000 ms the capture window is made about 20 seconds after this
// step.
void start_prewarm_thread(fw::App& app) {
    // Both options are copied here, so the new thread does not read the shared options while
    // another thread might change them.
    auto delay = setup_options().prewarm_delay;
    auto work = setup_options().prewarm_capture_window;
    if (!work) {
        // The work keeps the services handle itself, so nothing has to be looked up through the
        // application after the delay. An empty handle makes the work do nothing.
        work = [s = capture::services(app)] {
            if (s) capture::ensure_capture_window(s);
        };
    }
    try {
        // The lambda is mutable so that the work can be moved out of it; in a const lambda
        // std::move would end in a copy.
        std::thread([delay, work = std::move(work)]() mutable {
            std::this_thread::sleep_for(delay);
            fw::run_on_main_thread(std::move(work));
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot give it a thread. The process then ends with
        // exit code 101, and setup_app does not return.
        write_stderr("failed to spawn thread: " + base::os_error_text(e.code().value()) + "\n");
        std::exit(101);
    }
}

void add_custom_rule() {
    auto* table = access_table();
    if (!table) return;
    // Added once, from built-in values: a failure is a programming error that the tests catch.
    if (auto rule = config::custom_rule_for(platform_url().serialize())) (void)table->add_rule(*rule);
}

}  // namespace

void trace_setup_step(std::string_view step) {
    if (auto* t = setup_options().trace) t->emplace_back(step);
}

// One set of options serves the whole process, made with its defaults at the first call. Callers
// change it in place through the reference.
SetupOptions& setup_options() {
    static SetupOptions options;
    return options;
}

void register_keys(const RegisterKey& reg, const std::function<void(const std::string&)>& err) {
    // Without an X11 display, or in a Wayland session, no other program is to blame: the line
    // names the session.
    auto no_display = [](const std::string& e) { return e == fw::kShortcutsNeedX11 || e == fw::kShortcutsOnWayland; };
    // Tests for failure first, because error() may be read only from a result that holds no value.
    auto on_wayland = [](const auto& r) { return !r && r.error() == fw::kShortcutsOnWayland; };
    auto assistant = reg("ctrl+alt+g");
    // The second attempt replaces the first result, so when both keys fail the message below
    // carries the error of ctrl+alt+j.
    if (!assistant) assistant = reg("ctrl+alt+j");
    auto capture = reg("ctrl+shift+q");
    // Wayland keeps every such key from every program: that is said once, for both keys.
    if (on_wayland(assistant) && on_wayland(capture)) {
        err(std::string(config::desktop_text("keys.none_on_wayland")) + capture.error() + "\n");
        // Leaves before the two separate messages, which would give the same cause again. When
        // just one key failed this way, its own message below is used.
        return;
    }
    if (!assistant)
        err(no_display(assistant.error())
                ? std::string(config::desktop_text("keys.no_assistant_key")) + assistant.error() + "\n"
                : "[weftlane] Ctrl+Alt+G and Ctrl+Alt+J are taken by other programs; no Assistant key: " +
                      assistant.error() + "\n");
    if (!capture)
        err(no_display(capture.error())
                ? std::string(config::desktop_text("keys.no_capture_key")) + capture.error() + "\n"
                : "[weftlane] ctrl+shift+q is taken by another program; no screen capture key: " + capture.error() +
                      "\n");
}

// The step names are recorded before their steps begin, so the last one shows how far setup came.
// An early return leaves the work of earlier steps in place, the waiting prewarm thread included.
std::expected<void, std::string> setup_app(fw::App& app) {
    trace("settings");
    register_states(app, read_startup_settings());

    trace("keys");
    // The pointer is null while no global shortcuts facility is initialised; the keys are then
    // passed over without a message.
    if (auto* keys = slots::shortcuts()) {
        register_keys([keys](std::string_view k) { return keys->register_shortcut(k); }, write_stderr);
    }

    trace("prewarm");
    start_prewarm_thread(app);

    trace("access rule");
    add_custom_rule();

    trace("tray");
    if (auto tray = build_app_tray(app, setup_options().tray_bus); !tray) return tray;

    update_part_shortcuts(app);

    trace("first windows");
    open_first_windows(app, arguments());

    refresh_startup_shortcut(app);

    // The links are filled in before link_on_demand and start_sync, so the callbacks are in place
    // when the sync starts. Without a sync state the whole block is skipped and setup goes on.
    if (auto sync = app.state<sync::Sync>()) {
        sync->links.base_url = [] { return platform_url().serialize(); };
        sync->links.make_agent = sync::make_curl_agent;
        sync->links.run_pass = sync::run_sync_pass;
        fw::App* owner = &app;
        sync->links.toast = [owner](const std::string& tag, const std::string& title, const std::string& body,
                                    const std::optional<std::string>& reveal) {
            if (!toast_once(*owner, tag)) return;
            std::vector<commands::Button> buttons;
            // A reveal path of /home/u/a.txt gives the button the action "reveal:/home/u/a.txt";
            // without a path the toast has no button.
            if (reveal) buttons.push_back({"Show in folder", "reveal:" + *reveal});
            show_toast(*owner, notify_app_id(std::nullopt), tag, title, body, "/dashboard/sync", std::move(buttons));
        };
        sync->links.register_explorer_verbs = [owner] {
            register_explorer_verbs([owner] { return sync::sync_root(*owner); });
        };
        sync::link_on_demand(*sync, app.states(), sync::this_provider(std::string(config::kVersion)));
        if (auto started = sync::start_sync(app); !started) return started;
    }

    fw::App* a = &app;
    // The folder is looked up when the callback runs and not fixed here. This call stands outside
    // the sync block, so the verbs are registered without a sync state too.
    register_explorer_verbs([a] { return sync::sync_root(*a); });

    if (auto keep = sync_keep_args(arguments())) handoff::run_file_verb(app, keep->verb, keep->path);

    if (auto share = share_args(arguments())) handoff::share_file(app, share->id, share->path);

    // A start with a token opened no other window: the sign-in window is what it shows.
    if (auto token = browser_signin_arg(arguments())) handoff::open_signin_window(app, *token);

    wire_update(app);
    // Started last, after wire_update, so no update thread runs when an earlier step returned an
    // error.
    update::start_update_thread(app);
    return {};
}

void shut_down_app(fw::App& app) {
    if (auto sync = app.state<sync::Sync>()) sync->stop();
    cloudfiles::disconnect_sync_root();
}

}  // namespace wl
