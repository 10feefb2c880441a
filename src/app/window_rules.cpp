/*
 * Turns the framework's navigation and load-failure callbacks into decisions of the app's rules
 * and carries them out. An address is parsed and judged by part_navigation, then either allowed in
 * the page or denied there while the browser or open_path_later takes it. A failed load is first
 * translated to a LoadError, from which the rules decide whether the offline page replaces it.
 * Both hooks hold the app by reference, so it must outlive them.
 */
#include "app/window_rules.h"

#include <utility>

#include "app/part_windows.h"
#include "app/platform_url.h"
#include "app/settings.h"
#include "framework/log.h"
#include "framework/opener.h"

namespace wl {

namespace {

bool separate_mode(fw::App& app) {
    auto settings = app.state<SettingsState>();
    // Without a settings state, windows count as separate.
    return settings ? separate_windows_on(*settings) : true;
}

}  // namespace

void open_in_browser(std::string_view url) {
    if (auto r = fw::open_url(url); !r) fw::log_line("could not open " + std::string(url) + ": " + r.error());
}

fw::NavigationPolicy part_navigation_policy(fw::App& app, std::string label) {
    return [&app, label = std::move(label)](fw::Window&, const fw::NavigationRequest& request) {
        const config::Url platform = platform_url();
        auto url = config::parse_url(request.url);
        // An address that cannot be parsed is refused before the rules are asked, and nothing else
        // opens it.
        if (!url) return fw::NavigationDecision::deny;
        auto decision = part_navigation(separate_mode(app), label, *url, request.new_window, platform);
        switch (decision.action) {
            case NavigationAction::proceed: return fw::NavigationDecision::allow;
            case NavigationAction::open_in_browser: open_in_browser(url->serialize()); break;
            case NavigationAction::hand_on: open_path_later(app, std::move(decision.path)); break;
        }
        // Also reached after a hand-over: the page itself must stay where it is.
        return fw::NavigationDecision::deny;
    };
}

LoadError load_error_of(const fw::LoadFailure& failure) {
    switch (failure.kind) {
        case fw::LoadFailure::Kind::cancelled: return LoadError::cancelled;
        case fw::LoadFailure::Kind::connection: return LoadError::cannot_connect;
        case fw::LoadFailure::Kind::host_not_found: return LoadError::host_name_not_resolved;
        case fw::LoadFailure::Kind::tls: return LoadError::certificate;
        case fw::LoadFailure::Kind::policy:
        case fw::LoadFailure::Kind::other: return LoadError::other;
    }
    return LoadError::other;
}

fw::LoadFailedHook offline_redirect(fw::App& app) {
    return [&app](fw::Window& window, const fw::LoadFailure& failure) {
        if (!redirects_to_offline(load_error_of(failure), failure.url)) return false;
        // Not inside the web view's own failure signal: the next loop turn starts the load.
        post_to_app(app, [label = window.label(), to = offline_page_url(failure.url)](fw::App& a) {
            // Looked up again by label, because the window may have closed before this turn came.
            if (auto w = a.window(label)) w->webview().navigate(to);
        }, false);
        return true;
    };
}

}  // namespace wl
