#pragma once
// The application: builder, event loop, windows by label, the local origin, the page command
// channel and events into pages.
//
//   fw::Builder b;
//   b.scheme("myapp").page_api("myapp")
//    .on_window_event(h).facility(f).window_state({...})
//    .access_check(check).dispatcher(d).asset_resolver(r).setup(s);
//   auto app = b.build();          // std::expected<std::unique_ptr<App>, std::string>
//   return (*app)->run();          // the exit code given to App::exit
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.h"
#include "framework/state.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "framework/window_state.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace fw {

// An asset of the local origin.
struct Asset {
    Bytes data;
    std::string content_type;
};
// Given the request path (it starts with "/", no query), the asset to serve, or nothing for
// a not-found answer.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

using SetupFn = std::function<std::expected<void, std::string>(App&)>;

// A facility (single instance, opener, tray...) set up while the application is built, in
// registration order, before the setup function. A failure fails the build.
class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string name() const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> init(App& app) = 0;
};

struct WindowStateSettings {
    std::filesystem::path folder;
    std::string file_name = ".window-state.json";
    // The record a window uses, by its label; empty function: the label itself.
    std::function<std::string(std::string_view label)> key_for;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    // The local origin is scheme + "://" + host; its pages are served by the asset resolver.
    Builder& scheme(std::string s);
    Builder& host(std::string h);
    // Name of the page global that carries invoke() and listen().
    Builder& page_api(std::string name);
    Builder& app_info(std::string name, std::string version, std::string identifier);
    // Folder for the web views' caches and site data; default: the XDG folders under the
    // application identifier.
    Builder& data_dir(std::filesystem::path dir);
    Builder& on_window_event(WindowEventHandler h);
    Builder& facility(std::unique_ptr<Facility> f);
    Builder& window_state(WindowStateSettings s);
    Builder& access_check(AccessCheck c);
    Builder& dispatcher(Dispatcher d);
    Builder& asset_resolver(AssetResolver r);
    // Runs once, on the main thread, when run() has started the loop.
    Builder& setup(SetupFn s);
    // A script for every page of every window, at document start in the top frame.
    Builder& start_script(std::string source);
    // The program's own icon: windows without an icon of their own and the tray show it.
    Builder& default_window_icon(TrayPicture icon);

    // Opens the display, makes the web context and the local origin, then sets up the
    // facilities in order. Errors: no display, a facility's failure.
    [[nodiscard]] std::expected<std::unique_ptr<App>, std::string> build();

private:
    friend class App;
    struct Config;
    std::unique_ptr<Config> cfg_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    StateRegistry& states() { return states_; }
    template <class T, class... Args>
    bool manage(Args&&... args) { return states_.manage<T>(std::forward<Args>(args)...); }
    template <class T>
    std::shared_ptr<T> state() const { return states_.state<T>(); }

    // Windows (main thread). A label names one window at a time.
    [[nodiscard]] std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& o);
    std::shared_ptr<Window> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // Sends an event to every page that listens to it (any thread).
    void emit(const std::string& event, const Json& payload);
    // Runs script in the window's page (any thread); false when no such window.
    bool eval(const std::string& label, const std::string& script);

    // Runs the main loop until exit(); calls the setup function once the loop runs. A setup
    // error ends the loop with code 101 after "Failed to setup app: " + error on stderr.
    int run();
    // Ends the loop with this code (any thread). Before run(): run() returns it at once.
    void exit(int code);

    std::string local_origin() const;                  // "scheme://host"
    std::string local_url(std::string_view path) const;  // local_origin() + "/" + path
    const std::string& page_api() const;
    const std::string& name() const;
    const std::string& version() const;
    const std::string& identifier() const;
    const std::optional<TrayPicture>& default_window_icon() const;
    WindowStateStore* window_state_store();
    WebKitWebContext* web_context() const;

    // A facility's answer to one of the framework's page commands ("plugin:opener|open_url"),
    // taking the place of the framework's own; the access check still comes first. Main thread.
    using CommandHandler = std::function<void(Invocation&)>;
    void add_command(std::string key, CommandHandler handler);
    // A script for every page of the windows created from now on, at document start in the
    // top frame, after the page API (a facility's page side). Main thread.
    void add_start_script(std::string source);

    // Replace the hooks after build (tests, late facilities). Main thread.
    void set_dispatcher(Dispatcher d);
    void set_access_check(AccessCheck c);
    void set_asset_resolver(AssetResolver r);

private:
    friend class Builder;
    friend class Window;
    friend struct Channel;
    friend struct WindowStateInstaller;
    struct Impl;
    App();
    std::unique_ptr<Impl> impl_;
    StateRegistry states_;
};

}  // namespace fw
