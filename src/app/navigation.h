#pragma once
// Where a window that shows platform pages may go, what a part window does with addresses it
// may not show or that belong to another part's window, and when a failed load is replaced by
// the offline view of the start page. All of it is pure over its arguments; the platform
// address is passed in (callers take platform_url()).
#include "config/url.h"

#include <string>
#include <string_view>

namespace wl {

// http or https on the platform address's host, on the platform domain or one of its
// subdomains. The port plays no part.
bool is_platform_url(const config::Url& url, const config::Url& platform);

// The one filter of every window that shows platform pages: data, blob, about and the local
// scheme; http(s) on the platform, on the loopback or local host, or on an identity
// provider's sign-in host. Everything else is refused.
bool allow_navigation(const config::Url& url, const config::Url& platform);

enum class NavigationAction {
    proceed,          // the window goes there (a new-window request: the web view's own popup)
    open_in_browser,  // cancelled or denied; the address goes to the system's default browser
    hand_on,          // cancelled or denied; `path` goes to open_path_later
};

struct NavigationDecision {
    NavigationAction action;
    std::string path;  // hand_on only: the page path with its query, without the fragment
};

// A navigation of a part window labelled `own_label`, or (`new_window`) its page's request to
// open a new window. In separate-window mode a dashboard page of another part is handed to
// that part's window; a new-window request hands on every dashboard page and the mail window.
NavigationDecision part_navigation(bool separate, std::string_view own_label, const config::Url& target,
                                   bool new_window, const config::Url& platform);

// Why a load failed, as the web view reports it.
enum class LoadError {
    host_name_not_resolved,
    cannot_connect,
    server_unreachable,
    timeout,
    connection_aborted,
    connection_reset,
    disconnected,
    certificate,
    invalid_server_response,
    cancelled,
    redirect_failed,
    other,
};

// The failures that mean the platform cannot be reached, as opposed to one it answered badly.
bool is_offline_error(LoadError error);

// True when the text holds the local origin anywhere (a substring test, not a host test), so
// the client's own pages and addresses that carry it are never redirected.
bool is_app_host(std::string_view address);

// Whether a failed load of `address` is replaced by the offline page: an offline error, an
// address that begins with "http", and no local origin in it.
bool redirects_to_offline(LoadError error, std::string_view address);

// application/x-www-form-urlencoded bytes: A-Z a-z 0-9 * - . _ stay, a space becomes "+",
// every other byte "%XX" with upper-case digits.
std::string form_urlencode(std::string_view text);

// The start page in its offline view, returning to `address` once the platform answers.
std::string offline_page_url(std::string_view address);

}  // namespace wl
