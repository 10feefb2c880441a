#pragma once
// The web view inside a window. All calls on the main thread.
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace fw {

class Window;

struct NavigationRequest {
    std::string url;
    bool new_window = false;  // the page asked for a new window (target _blank, window.open)
    bool user_gesture = false;
};
enum class NavigationDecision { allow, deny };
// Asked before every navigation of the top document (also one that a frame inside it starts,
// with target "_top" or through top.location) and every new-window request; a frame's own
// loads go on without it. Unless the window was made with popups on, the framework opens no
// window of its own for a new-window request: allowing one only means the hook has dealt with
// it (for example handed the address on).
using NavigationPolicy = std::function<NavigationDecision(Window&, const NavigationRequest&)>;

struct LoadFailure {
    enum class Kind {
        cancelled,       // the navigation was stopped or replaced
        connection,      // refused, reset, unreachable, timed out
        host_not_found,  // the name did not resolve
        tls,             // certificate or handshake failure
        policy,          // refused by the navigation policy or content filtering
        other,
    };
    std::string url;
    Kind kind = Kind::other;
    std::string message;
};
// Told of every failed load of the main frame, whoever started it (the page, a link, a form,
// a reload or navigate()). A web view with this hook never shows the engine's own error page:
// the hook answers true when it sends the view elsewhere itself (at once or on a later loop
// turn); otherwise a failure that was not a cancelled or policy-stopped load leaves an empty
// page at the failed address.
using LoadFailedHook = std::function<bool(Window&, const LoadFailure&)>;

using ScriptResult = std::expected<nlohmann::json, std::string>;

class WebView {
public:
    void navigate(const std::string& url);
    std::string url() const;
    // Runs script in the top frame of the current page; done (optional) gets its value as
    // JSON or the exception's text.
    void eval(const std::string& script, std::function<void(ScriptResult)> done = {});
    // Adds a script that runs at document start in the top frame of every later page.
    void add_start_script(const std::string& source);
    void set_navigation_policy(NavigationPolicy p) { policy_ = std::move(p); }
    void set_load_failed(LoadFailedHook h) { load_failed_ = std::move(h); }
    WebKitWebView* native() const { return view_; }

private:
    friend class Window;
    friend class App;
    friend struct Channel;
    friend struct WebViewSignals;
    WebView(Window& w, WebKitWebView* view) : window_(&w), view_(view) {}

    Window* window_;
    WebKitWebView* view_;
    NavigationPolicy policy_;
    LoadFailedHook load_failed_;
    bool popups_ = false;
    // The policy allowed the new-window request that WebKit is about to ask a view for.
    bool popup_allowed_ = false;
    // Events this page listens to, by listener id; cleared when a new page commits.
    std::set<std::pair<std::string, long long>> listeners_;
    // What tells the top document's navigations from its frames' (frame_navigation.h).
    bool main_loading_ = false;
    std::string main_origin_;
    std::set<std::string> frame_origins_;
    // Addresses the policy let the top document go to, until their answers come.
    std::set<std::string> checked_main_;
    // Addresses of links in frames that target the top document, until it is asked to go there.
    std::set<std::string> top_links_;
};

}  // namespace fw
