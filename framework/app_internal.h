#pragma once
// What the framework's own files share about an application; not for applications.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/app.h"

namespace fw {

// How long a window's geometry may stay unsaved after it moved or changed size; drags send
// many changes and one write at their end is enough.
inline constexpr unsigned kWindowStateSaveDelayMs = 400;

struct Builder::Config {
    std::string scheme = "app";
    std::string host = "localhost";
    std::string page_api = "app";
    std::string name = "app", version = "0.0.0", identifier = "app";
    std::optional<std::filesystem::path> data_dir;
    WindowEventHandler window_event;
    std::vector<std::unique_ptr<Facility>> facilities;
    AccessCheck access;
    Dispatcher dispatcher;
    AssetResolver resolver;
    SetupFn setup;
    std::vector<std::string> start_scripts;
    std::optional<TrayPicture> default_icon;
};

struct App::Impl {
    Builder::Config cfg;
    WebKitWebContext* ctx = nullptr;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
    std::map<std::string, App::CommandHandler, std::less<>> commands;
    std::optional<WindowStateStore> ws;
    WindowStateSettings ws_settings;
    GMainLoop* loop = nullptr;
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    // Lives as long as the App; closures posted from other threads check it first.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

struct Channel {
    // Answers one request of the local scheme: a page command or an asset.
    static void on_request(WebKitURISchemeRequest* req, App& app);
    // The page API, made per window, run at document start in the top frame.
    static std::string page_script(const App& app, const std::string& label);
    // Delivers an event to the pages that listen to it.
    static void emit_now(App& app, const std::string& event, const Json& payload,
                         const std::string* only_label);
    // Adds or removes one listener of the page in this web view.
    static void set_listener(WebView& wv, const std::string& event, long long id, bool on);
};

std::string origin_of(const std::string& url);

// Makes the popup window of an allowed new-window request of `opener` and gives its web view,
// for WebKit to load the request in; nullptr when it cannot be made.
GtkWidget* open_popup(Window& opener, WebKitNavigationAction* action);

}  // namespace fw
