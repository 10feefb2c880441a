/*
 * Gathers an application's settings, turns them into a running GTK and WebKit application, and
 * takes it down again. Settings pile up in the builder's config, which build() moves into the App
 * before creating the web context, registering the custom scheme and initialising the facilities
 * in the order they were added. run() then drives the main loop until exit() is called and returns
 * the exit code. Work from other threads is posted to the main thread together with a shared
 * "alive" flag, which the destructor clears first so that late tasks leave the App untouched.
 */
#include "framework/app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "framework/app_internal.h"
#include "framework/log.h"
#include "framework/main_thread.h"

namespace fw {

namespace {

// The web process extension's folder: "web-extensions" beside the running program, where it
// is installed with it (and only who installed the program can write); nothing when the
// program cannot be named, and then no extension is loaded rather than one from elsewhere.
std::optional<std::filesystem::path> web_extension_folder() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing. For a program at
    // /opt/x/bin/app the result is /opt/x/bin/web-extensions; whether that folder exists is not
    // checked here.
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !program.is_absolute()) return std::nullopt;
    return program.parent_path() / "web-extensions";
}

// Lets window_state() go through the same init loop as other facilities. The store therefore
// exists only once this init has run: a facility added before it still gets null from
// window_state_store().
class WindowStateFacility : public Facility {
public:
    explicit WindowStateFacility(WindowStateSettings s) : settings_(std::move(s)) {}
    std::string name() const override { return "window-state"; }
    std::expected<void, std::string> init(App& app) override;

private:
    WindowStateSettings settings_;
};

}  // namespace

// The application's own access to its internals for the facility above.
struct WindowStateInstaller {
    static void install(App& app, WindowStateSettings s) {
        // The path is built from s before the next line moves s away, so these two lines must keep
        // their order.
        app.impl_->ws.emplace(s.folder / s.file_name);
        app.impl_->ws_settings = std::move(s);
    }
};

std::expected<void, std::string> WindowStateFacility::init(App& app) {
    WindowStateInstaller::install(app, settings_);
    return {};
}

Builder::Builder() : cfg_(std::make_unique<Config>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// The setters write through cfg_, which build() empties once the display is open, so they may be
// called only before that. Single values are replaced by a later call, while facilities and start
// scripts accumulate in call order.
Builder& Builder::scheme(std::string s) { cfg_->scheme = std::move(s); return *this; }
Builder& Builder::host(std::string h) { cfg_->host = std::move(h); return *this; }
Builder& Builder::page_api(std::string n) { cfg_->page_api = std::move(n); return *this; }
Builder& Builder::app_info(std::string name, std::string version, std::string identifier) {
    cfg_->name = std::move(name);
    cfg_->version = std::move(version);
    cfg_->identifier = std::move(identifier);
    return *this;
}
Builder& Builder::data_dir(std::filesystem::path d) { cfg_->data_dir = std::move(d); return *this; }
Builder& Builder::on_window_event(WindowEventHandler h) { cfg_->window_event = std::move(h); return *this; }
Builder& Builder::facility(std::unique_ptr<Facility> f) { cfg_->facilities.push_back(std::move(f)); return *this; }
Builder& Builder::window_state(WindowStateSettings s) {
    cfg_->facilities.push_back(std::make_unique<WindowStateFacility>(std::move(s)));
    return *this;
}
Builder& Builder::access_check(AccessCheck c) { cfg_->access = std::move(c); return *this; }
Builder& Builder::dispatcher(Dispatcher d) { cfg_->dispatcher = std::move(d); return *this; }
Builder& Builder::asset_resolver(AssetResolver r) { cfg_->resolver = std::move(r); return *this; }
Builder& Builder::setup(SetupFn s) { cfg_->setup = std::move(s); return *this; }
Builder& Builder::start_script(std::string s) { cfg_->start_scripts.push_back(std::move(s)); return *this; }
Builder& Builder::default_window_icon(TrayPicture icon) { cfg_->default_icon = std::move(icon); return *this; }

namespace {
void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
    Channel::on_request(req, *static_cast<App*>(data));
}
}  // namespace

std::expected<std::unique_ptr<App>, std::string> Builder::build() {
    // cfg_ is also null in a builder that was moved from. A failed display check below returns
    // before cfg_ is taken, so the settings survive that failure.
    if (!cfg_) return std::unexpected("the builder was used already");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* d = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the display ") + (d && *d ? d : "(DISPLAY is not set)"));
    }
    // GTK was initialised on this thread, so this is the one marked as main, which emit() and
    // eval() later test for.
    set_main_thread();
    std::unique_ptr<App> app(new App());
    auto& impl = *app->impl_;
    impl.cfg = std::move(*cfg_);
    cfg_.reset();

    std::filesystem::path data, cache;
    if (impl.cfg.data_dir) {
        data = *impl.cfg.data_dir / "data";
        // A data_dir of /x gives /x/data and /x/cache. Without one, the identifier names a
        // subfolder of the user's own data and cache folders.
        cache = *impl.cfg.data_dir / "cache";
    } else {
        data = std::filesystem::path(g_get_user_data_dir()) / impl.cfg.identifier;
        cache = std::filesystem::path(g_get_user_cache_dir()) / impl.cfg.identifier;
    }
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl.ctx = webkit_web_context_new_with_website_data_manager(dm);
    // The context holds its own reference to the manager, so only the local one is dropped here.
    g_object_unref(dm);
    // Byte replies reach the page through this folder's extension.
    if (auto folder = web_extension_folder())
        webkit_web_context_set_web_extensions_directory(impl.ctx, folder->c_str());
    // The callback gets a raw App pointer. It stays valid when the unique_ptr is returned, because
    // the App itself does not move on the heap.
    webkit_web_context_register_uri_scheme(impl.ctx, impl.cfg.scheme.c_str(), on_scheme_request, app.get(), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, impl.cfg.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, impl.cfg.scheme.c_str());

    // Facilities may take what they need from the app (states, windows later); a failing one
    // stops the build, since the application was not set up as it asked.
    auto facilities = std::move(impl.cfg.facilities);
    // The list is held in a local while the inits run, so nothing an init does to the App's config
    // can disturb this loop. An exception derived from std::exception becomes an ordinary error,
    // reported as "facility window-state: ..." for example.
    for (auto& f : facilities) {
        std::expected<void, std::string> r;
        try {
            r = f->init(*app);
        } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
        }
        if (!r) return std::unexpected("facility " + f->name() + ": " + r.error());
    }
    impl.cfg.facilities = std::move(facilities);
    return app;
}

App::App() : impl_(std::make_unique<Impl>()) {}

App::~App() {
    impl_->alive->store(false);
    // Iterates over a copy, so a destroy() that alters impl_->windows cannot invalidate the loop,
    // and the shared pointers keep each window in existence until the destructor ends.
    auto windows = impl_->windows;
    for (auto& [label, w] : windows) w->destroy();
    impl_->windows.clear();
    if (impl_->ws) (void)impl_->ws->save();  // ending: nobody is left to tell
    impl_->cfg.facilities.clear();
    if (impl_->ctx) g_object_unref(impl_->ctx);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

std::shared_ptr<Window> App::window(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> out;
    for (auto& [label, w] : impl_->windows) out.push_back(label);
    return out;
}

void App::emit(const std::string& event, const Json& payload) {
    if (is_main_thread()) {
        Channel::emit_now(*this, event, payload, nullptr);
        return;
    }
    // The task holds its own share of the flag, which thus outlives the App; `this` may be touched
    // only after the flag reads true. Event and payload are copied because the caller's references
    // may be gone by then.
    auto alive = impl_->alive;
    run_on_main_thread([this, alive, event, payload] {
        if (alive->load()) Channel::emit_now(*this, event, payload, nullptr);
    });
}

bool App::eval(const std::string& label, const std::string& script) {
    if (is_main_thread()) {
        auto w = window(label);
        if (!w || !w->alive()) return false;
        w->webview().eval(script);
        return true;
    }
    auto alive = impl_->alive;
    run_on_main_thread([this, alive, label, script] {
        if (!alive->load()) return;
        if (auto w = window(label); w && w->alive()) w->webview().eval(script);
    });
    // Off the main thread, true means only that the script was queued; a missing or dead window is
    // then skipped silently.
    return true;
}

namespace {
struct SetupCall {
    App* app;
    SetupFn fn;
};
gboolean run_setup(gpointer data) {
    auto* call = static_cast<SetupCall*>(data);
    std::expected<void, std::string> r;
    try {
        r = call->fn(*call->app);
    } catch (const std::exception& e) {
        r = std::unexpected(std::string(e.what()));
    }
    if (!r) {
        std::string line = "Failed to setup app: " + r.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        // Makes run() return 101 after a failed setup.
        call->app->exit(101);
    }
    return G_SOURCE_REMOVE;
}
}  // namespace

int App::run() {
    // An exit() made before run() ends here, without a loop or a setup call.
    if (impl_->exit_requested.load()) return impl_->exit_code.load();
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    if (impl_->cfg.setup) {
        // An idle source runs once the loop iterates: setup finds a running loop.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_setup, new SetupCall{this, impl_->cfg.setup},
                        [](gpointer p) { delete static_cast<SetupCall*>(p); });
    }
    // Quitting a loop that is not yet running has no lasting effect, since g_main_loop_run marks
    // it as running again; hence the flag is checked once more.
    if (!impl_->exit_requested.load()) g_main_loop_run(impl_->loop);
    return impl_->exit_code.load();
}

void App::exit(int code) {
    // The code is stored before the flag, so a run() that sees the flag also sees this code.
    // Before run() there is no loop to quit and the flag alone does the work.
    impl_->exit_code.store(code);
    impl_->exit_requested.store(true);
    auto alive = impl_->alive;
    run_on_main_thread([this, alive] {
        if (alive->load() && impl_->loop) g_main_loop_quit(impl_->loop);
    });
}

std::string App::local_origin() const { return impl_->cfg.scheme + "://" + impl_->cfg.host; }
std::string App::local_url(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return local_origin() + "/" + std::string(path);
}
const std::string& App::page_api() const { return impl_->cfg.page_api; }
const std::string& App::name() const { return impl_->cfg.name; }
const std::string& App::version() const { return impl_->cfg.version; }
const std::string& App::identifier() const { return impl_->cfg.identifier; }
// Null unless the window-state facility has been initialised; the App keeps ownership of the
// store.
WindowStateStore* App::window_state_store() { return impl_->ws ? &*impl_->ws : nullptr; }
WebKitWebContext* App::web_context() const { return impl_->ctx; }
// A key registered twice keeps the later handler.
void App::add_command(std::string key, CommandHandler handler) { impl_->commands[std::move(key)] = std::move(handler); }
const std::optional<TrayPicture>& App::default_window_icon() const { return impl_->cfg.default_icon; }

// Appends after the builder's scripts, whereas the three setters below replace what the builder
// set.
void App::add_start_script(std::string source) { impl_->cfg.start_scripts.push_back(std::move(source)); }
void App::set_dispatcher(Dispatcher d) { impl_->cfg.dispatcher = std::move(d); }
void App::set_access_check(AccessCheck c) { impl_->cfg.access = std::move(c); }
void App::set_asset_resolver(AssetResolver r) { impl_->cfg.resolver = std::move(r); }

}  // namespace fw
