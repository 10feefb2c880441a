/*
 * Decides where a navigation may go and what replaces a page that failed to load. A target either
 * proceeds, is handed on to another part's window, or opens in the browser, depending on its host,
 * its path and whether parts have separate windows. The offline helpers classify a load error and
 * build the local page that carries the failed address along. Everything here works on its
 * arguments alone.
 */
#include "app/navigation.h"

#include "app/parts.h"
#include "config/description.h"

namespace wl {

bool is_platform_url(const config::Url& url, const config::Url& platform) {
    if (url.scheme != "https" && url.scheme != "http") return false;
    if (url.host == platform.host) return true;
    const std::string_view host = url.host, domain = config::kPlatformDomain;
    // The dot test keeps lookalike names out. Were the domain "example.com" (11 characters),
    // "a.example.com" has its dot at index 13 - 11 - 1 = 1 and passes, while "badexample.com" has
    // a "d" at index 2 and fails.
    return host == domain ||
           (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

bool allow_navigation(const config::Url& url, const config::Url& platform) {
    const std::string_view scheme = url.scheme;
    if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == config::kLocalScheme) return true;
    if (scheme != "http" && scheme != "https") return false;
    if (is_platform_url(url, platform)) return true;
    const std::string_view host = url.host;
    return host == "localhost" || host == config::kLocalHost || host == config::kGoogleSigninHost ||
           host == config::kMicrosoftPersonalSigninHost || host == config::kMicrosoftWorkSigninHost;
}

NavigationDecision part_navigation(bool separate, std::string_view own_label, const config::Url& target,
                                   bool new_window, const config::Url& platform) {
    const bool dashboard = std::string_view(target.path).starts_with("/dashboard");
    if (new_window) {
        // The label is not consulted for a new window: with separate windows even a page of the
        // same part is handed on, as its path alone.
        if (separate && is_platform_url(target, platform) && (dashboard || target.path == "/mail-window"))
            return {NavigationAction::hand_on, path_of_url(target)};
        if (allow_navigation(target, platform)) return {NavigationAction::proceed, {}};
        return {NavigationAction::open_in_browser, {}};
    }
    if (!allow_navigation(target, platform)) return {NavigationAction::open_in_browser, {}};
    // Only dashboard pages belong to parts, so other platform pages stay in the window that asked
    // for them.
    if (!separate || !is_platform_url(target, platform) || !dashboard) return {NavigationAction::proceed, {}};
    std::string path = path_of_url(target);
    // A page of the window's own part must proceed, or the window would hand its own navigation
    // away.
    if (part_for_path(path) == own_label) return {NavigationAction::proceed, {}};
    return {NavigationAction::hand_on, std::move(path)};
}

bool is_offline_error(LoadError error) {
    switch (error) {
        case LoadError::host_name_not_resolved:
        case LoadError::cannot_connect:
        case LoadError::server_unreachable:
        case LoadError::timeout:
        case LoadError::connection_aborted:
        case LoadError::connection_reset:
        case LoadError::disconnected:
            return true;
        case LoadError::certificate:
        case LoadError::invalid_server_response:
        case LoadError::cancelled:
        case LoadError::redirect_failed:
        case LoadError::other:
            return false;
    }
    return false;
}

bool is_app_host(std::string_view address) { return address.find(config::kLocalOrigin) != std::string_view::npos; }

bool redirects_to_offline(LoadError error, std::string_view address) {
    // The prefix "http" covers https as well. Excluding the local origin keeps a failing offline
    // page from redirecting to itself.
    return is_offline_error(error) && address.starts_with("http") && !is_app_host(address);
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned value matters for bytes above 127: a negative char would index outside the
        // hex table. The byte 0xC3 becomes "%C3", and "a b&c" becomes "a+b%26c".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string offline_page_url(std::string_view address) {
    // Encoding keeps an "&" or "#" of the failed address inside the "to" value, where it would
    // otherwise end it.
    return std::string(config::kLocalOrigin) + "/index.html?offline=1&to=" + form_urlencode(address);
}

}  // namespace wl
