/*
 * Supplies the parts the application is put together from: its facilities, the window event hook,
 * the page command handler and the setup step. Two facilities publish their state to the free
 * functions here, through g_shortcuts for the keys and g_clipboard_ready for copying. The page
 * commands live in one static store that attach_commands fills, invoke_handler reads and
 * release_commands empties. Outside that span invoke_handler refuses calls and command_context
 * gives null.
 */
#include "app/slots.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/first_windows.h"
#include "app/keys.h"
#include "app/launcher_window.h"
#include "app/notify.h"
#include "app/share.h"
#include "app/signin.h"
#include "app/window_rules.h"
#include "commands/nearby.h"
#include "app/part_windows.h"
#include "app/run.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/shortcuts.h"
#include "app/sync_windows.h"
#include "config/access.h"
#include "commands/capture.h"
#include "commands/context.h"
#include "commands/dispatch.h"
#include "commands/local_files.h"
#include "commands/runtime.h"
#include "commands/sync.h"
#include "framework/clipboard.h"
#include "framework/log.h"
#include "framework/main_thread.h"
#include "framework/opener_facility.h"
#include "framework/single_instance.h"
#include "update/update.h"

namespace wl::slots {

namespace {

// Owns the single-instance object for as long as the facility lives, so launches by later
// processes can reach on_second_launch through its callback.
class SingleInstanceFacility : public fw::Facility {
public:
    std::string name() const override { return "single-instance"; }
    std::expected<void, std::string> init(fw::App& app) override {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // The error code form of current_path does not throw; a working folder that cannot be read
        // is passed on as an empty string.
        fw::LaunchRequest self{ec ? std::string() : cwd.string(), arguments()};
        fw::App* a = &app;
        auto started = fw::SingleInstance::start(app.identifier(), std::move(self),
                                                 [a](fw::LaunchRequest r) { on_second_launch(*a, r); });
        if (!started) return std::unexpected(started.error());
        instance_ = std::move(*started);
        // A later process ends before any setup, with 0 also when the running client did not
        // acknowledge the launch in time (a client that was stopped may still take it once it
        // runs again); one line says so.
        if (!instance_->primary()) {
            if (!instance_->handed_over()) fw::log_line(instance_->hand_over_error());
            // Being the second process is not an initialisation error: it asks the application to
            // end with 0, and init itself reports success.
            app.exit(0);
        }
        return {};
    }

private:
    std::unique_ptr<fw::SingleInstance> instance_;
};

// The dialog calls need nothing prepared; the facility stands for them in the builder's
// order.
class DialogsFacility : public fw::Facility {
public:
    std::string name() const override { return "dialogs"; }
    std::expected<void, std::string> init(fw::App&) override { return {}; }
};

// Copies may be asked for from any thread, but GTK's clipboard lives on the main thread and
// only once the display is open: the facility tells copy_text when that is so.
std::atomic<bool> g_clipboard_ready{false};

class ClipboardFacility : public fw::Facility {
public:
    // Copies that were posted to the main thread but have not run yet see the lowered flag and do
    // nothing.
    ~ClipboardFacility() override { g_clipboard_ready.store(false); }
    std::string name() const override { return "clipboard"; }
    std::expected<void, std::string> init(fw::App&) override {
        g_clipboard_ready.store(true);
        return {};
    }
};

class UpdaterFacility : public fw::Facility {
public:
    std::string name() const override { return "updater"; }
    std::expected<void, std::string> init(fw::App&) override { return {}; }
};

// Points to the object that GlobalShortcutsFacility owns. It is null before init and again after
// the facility is destroyed, so users of shortcuts() must test it.
fw::GlobalShortcuts* g_shortcuts = nullptr;

class GlobalShortcutsFacility : public fw::Facility {
public:
    ~GlobalShortcutsFacility() override {
        // Cleared only while it still points to this facility's own object, so destroying one
        // facility cannot wipe the pointer set by another.
        if (g_shortcuts == shortcuts_.get()) g_shortcuts = nullptr;
    }
    std::string name() const override { return "global-shortcuts"; }
    std::expected<void, std::string> init(fw::App& app) override {
        fw::App* a = &app;
        assistant_ = keys::make_assistant_key(app);
        // The callback below holds this plain pointer, so the assistant object is made first and
        // kept alive by assistant_.
        keys::AssistantKey* assistant = assistant_.get();
        shortcuts_ = std::make_unique<fw::GlobalShortcuts>(
            [a, assistant](const std::string& shortcut, fw::ShortcutState state) {
                keys::on_global_shortcut(*a, *assistant, shortcut, state);
            });
        g_shortcuts = shortcuts_.get();
        return {};
    }

private:
    // Members go in reverse order: the keys are released before the machine they drive.
    std::shared_ptr<keys::AssistantKey> assistant_;
    std::unique_ptr<fw::GlobalShortcuts> shortcuts_;
};

// Members are destroyed from last to first: the dispatcher, then the runtime, then the context.
// release_commands clears them in the same order.
struct Commands {
    // The runtime goes first: its tasks hold the context.
    std::unique_ptr<commands::CommandContext> context;
    std::unique_ptr<Runtime> runtime;
    fw::Dispatcher dispatch;
};

Commands& commands_store() {
    static Commands c;
    return c;
}

}  // namespace

void on_window_event(fw::Window& window, fw::WindowEvent& event) { keys::remember_focused_part(window, event); }

std::unique_ptr<fw::Facility> single_instance() { return std::make_unique<SingleInstanceFacility>(); }
// Wired once the opener facility exists.
std::unique_ptr<fw::Facility> opener() {
    return std::make_unique<fw::OpenerFacility>(std::vector<std::string>(config::kOpenerScope.begin(), config::kOpenerScope.end()));
}
std::unique_ptr<fw::Facility> dialogs() { return std::make_unique<DialogsFacility>(); }
std::unique_ptr<fw::Facility> clipboard() { return std::make_unique<ClipboardFacility>(); }
std::unique_ptr<fw::Facility> global_shortcuts() { return std::make_unique<GlobalShortcutsFacility>(); }
// The update client is made afresh for every check from the description's settings; the
// facility holds its place in the builder's order.
std::unique_ptr<fw::Facility> updater() { return std::make_unique<UpdaterFacility>(); }

// A folder that cannot be named comes out as an empty path.
std::filesystem::path config_dir() { return config_folder().value_or(std::filesystem::path()); }

fw::GlobalShortcuts* shortcuts() { return g_shortcuts; }

// Success means that the copy was passed to the main thread, not that the clipboard holds the
// text. A later failure goes to standard error, as the caller may have moved on by then.
std::expected<void, std::string> copy_text(const std::string& text) {
    if (!g_clipboard_ready.load()) return std::unexpected("not available");
    fw::run_on_main_thread([text] {
        // Tested a second time because the clipboard facility may have gone between the posting
        // and this turn of the main thread.
        if (!g_clipboard_ready.load()) return;
        if (auto done = fw::write_clipboard_text(text); !done) {
            const std::string line = "[weftlane] clipboard: " + done.error() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    });
    return {};
}

// The page commands' window and settings operations, served by the part windows and the
// settings state of this application.
static void wire_app_hooks(fw::App& app, commands::Hooks& h) {
    fw::App* a = &app;
    h.list_windows = [a] {
        std::vector<commands::WindowInfo> out;
        for (const auto& label : a->window_labels()) {
            auto w = a->window(label);
            // A label whose window cannot be found is still listed, with its visibility left empty
            // instead of given as false.
            out.push_back({label, w ? std::optional<bool>(w->is_visible()) : std::nullopt});
        }
        return out;
    };
    h.show_part = [a](const std::string& key) { show_part(*a, key); };
    h.show_launcher = [a] { show_launcher(*a); };
    h.show_sync_settings = [a] { show_sync_settings(*a); };
    h.close_window = [a](const std::string& label) {
        if (auto w = a->window(label)) w->close();
    };
    h.open_path_later = [a](const std::string& path) { open_path_later(*a, path); };
    h.open_in_browser = [](const std::string& href) { open_in_browser(href); };
    h.read_settings = [a]() -> std::optional<commands::LauncherSettings> {
        auto state = a->state<SettingsState>();
        if (!state) return std::nullopt;
        // The five values are copied out inside the call, so the page works on a copy and not on
        // the shared settings. Nothing is returned when the state is missing or could not be read.
        auto r = state->with([](Settings& s) {
            return commands::LauncherSettings{s.startup, s.selected, s.autostart, s.separate_windows, s.sync_background};
        });
        if (!r) return std::nullopt;
        return *r;
    };
    h.change_settings = [a](const std::function<void(commands::LauncherSettings&)>& change) {
        auto state = a->state<SettingsState>();
        if (!state) return false;
        // Copying, changing, writing back and saving happen in one call under the settings lock,
        // so a change made elsewhere cannot slip in between and be overwritten.
        auto r = state->with([&](Settings& s) {
            // Filled by position: the order has to match the fields of LauncherSettings and the
            // list in read_settings above.
            commands::LauncherSettings l{s.startup, s.selected, s.autostart, s.separate_windows, s.sync_background};
            change(l);
            s.startup = l.startup;
            s.selected = l.selected;
            s.autostart = l.autostart;
            s.separate_windows = l.separate_windows;
            s.sync_background = l.sync_background;
            save_settings(s);
        });
        // Tells whether the settings could be reached and changed; the outcome of save_settings is
        // not part of the answer.
        return r.has_value();
    };
    h.update_startup_shortcut = [a](bool autostart) { update_startup_shortcut(*a, autostart); };
    h.pending_update_version = [a] { return update::pending_update_version(*a); };
    h.install_pending_update = [a] { update::install_pending_update(*a); };
}

// The runtime is made before the context, which takes a plain pointer to it. The bodies and hooks
// are filled in before make_dispatcher is given the context, and until that last line
// invoke_handler refuses calls.
void attach_commands(fw::App& app) {
    auto& c = commands_store();
    c.runtime = std::make_unique<Runtime>();
    c.context = std::make_unique<commands::CommandContext>(app.states(), c.runtime.get());
    commands::wire_local_files(c.context->bodies);
    commands::wire_nearby(*c.context);
    commands::wire_sync(*c.context);
    wire_notify(c.context->bodies);
    wire_share(c.context->bodies);
    commands::wire_capture(c.context->bodies);
    wire_signin(c.context->bodies);
    wire_app_hooks(app, c.context->hooks);
    c.dispatch = make_dispatcher(*c.context);
}

void release_commands() {
    auto& c = commands_store();
    // Emptied first, so that invoke_handler turns away new calls while the rest is taken down.
    c.dispatch = nullptr;
    // Nearby and the sync commands are released while the runtime and the context still exist. The
    // test lets this run even if attach_commands was not called.
    if (c.context) commands::release_nearby(*c.context);
    commands::release_sync();
    // The context must outlive the runtime, whose tasks hold it; swapping these two lines would
    // leave running tasks with a destroyed context.
    c.runtime.reset();
    c.context.reset();
}

commands::CommandContext* command_context() { return commands_store().context.get(); }

bool invoke_handler(fw::Invocation& invocation) {
    auto& c = commands_store();
    if (!c.dispatch) return false;
    return c.dispatch(invocation);
}

std::expected<void, std::string> setup_app(fw::App& app) {
    // The qualified name matters: a plain setup_app(app) would be ambiguous or call this function
    // again. The installer is told of the start only after setup has succeeded, so a failed start
    // is not announced as a good one.
    auto done = wl::setup_app(app);
    if (done) update::tell_installer_started();
    return done;
}

}  // namespace wl::slots
