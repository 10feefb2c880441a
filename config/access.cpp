/*
 * Decides which commands a page may call, from where it was loaded and the window or webview it
 * runs in. Rules name permissions and origin patterns; adding one resolves these into rows stored
 * per command key, plus a set of denied keys. The constructor adds the built-in rules,
 * `custom_rule_for` builds a further one for a platform hosted elsewhere, and `add_rule` takes
 * rules later. `allows` then looks up the command and tests its rows against the caller. The table
 * is guarded by a mutex that lookups share and additions hold alone.
 */
#include "config/access.h"

#include "config/description.h"
#include "framework/command_names.h"
#include "framework/opener.h"

#include <algorithm>
#include <charconv>
#include <mutex>

namespace wl::config {
namespace {

// Permission ids use hyphens where command names use underscores: `toggle_maximize` is granted by
// "allow-toggle-maximize".
std::string dashed(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

std::string app_permission(std::string_view command) { return "allow-" + dashed(command); }

bool on_platform_domain(std::string_view host) {
    if (host == kPlatformDomain) return true;
    // The character before the suffix must be a dot, with at least one more before it. For a
    // domain D, "a.D" passes, while "aD" and ".D" do not.
    return host.size() > kPlatformDomain.size() + 1 && host.ends_with(kPlatformDomain) &&
           host[host.size() - kPlatformDomain.size() - 1] == '.';
}

}  // namespace

// `?` stands for one character and `*` for a run of them, possibly empty. The whole text must
// match, not just a part of it.
bool glob_match(std::string_view p, std::string_view t) {
    // Iterative matching with one backtrack point: linear enough for window labels.
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            // The star first takes nothing; its place and the text position are remembered for a
            // retry.
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and the rest is tried again.
            // With "a*c" and "abcc" the star first grows to "b", then the pattern ends one
            // character early, so it grows to "bc" and the last "c" matches.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Stars left at the end match the empty rest; any other leftover means the text was too short.
    return pi == p.size();
}

bool opener_scope_allows(std::string_view address) {
    // The framework's opener does the matching, so the client and the framework never
    // disagree on which address a page may open.
    static const std::vector<std::string> scope(kOpenerScope.begin(), kOpenerScope.end());
    return fw::opener_scope_allows(address, scope);
}

// The family "window" with `is_maximized` gives "core:window:allow-is-maximized".
std::string framework_permission(std::string_view family, std::string_view command) {
    std::string id = "core:";
    id.append(family).append(":").append(app_permission(command));
    return id;
}

std::expected<OriginPattern, std::string> OriginPattern::compile(std::string_view text) {
    auto fail = [&] { return std::unexpected("invalid origin pattern \"" + std::string(text) + "\""); };
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail();
    std::string_view authority = text.substr(sep + 3);
    auto slash = authority.find('/');
    if (slash != std::string_view::npos) {
        std::string_view path = authority.substr(slash);
        if (path != "/" && path != "/*") return fail();
        authority = authority.substr(0, slash);
    }
    OriginPattern p;
    std::string_view port_text;
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    // Colons inside an IPv6 literal are not port separators: "[::1]" has no port, while in
    // "[::1]:8080" the last colon follows the bracket and starts one.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        port_text = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
        if (port_text.empty()) return fail();
    }
    if (authority.starts_with("*.")) {
        p.subdomains = true;
        authority.remove_prefix(2);
    }
    // A star is understood only as the leading "*." label, so one left anywhere else in the host
    // is refused.
    if (authority.empty() || authority.find('*') != std::string_view::npos) return fail();
    // The host goes through the URL parser so that it is compared in the form pages have.
    auto url = parse_url(std::string(text.substr(0, sep)) + "://" + std::string(authority));
    if (!url || url->host.empty() || !url->username.empty()) return fail();
    p.scheme = url->scheme;
    p.host = url->host;
    if (port_text == "*") {
        p.any_port = true;
    } else if (!port_text.empty()) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || v > 65535) return fail();
        if (default_port(p.scheme) != v) p.port = static_cast<std::uint16_t>(v);
    }
    return p;
}

bool OriginPattern::matches(const Url& url) const {
    if (url.scheme != scheme) return false;
    if (subdomains) {
        // The bare host does not match its own subdomain pattern: "*.example.com" takes
        // "a.example.com" but not "example.com". A rule that wants both has to list both.
        if (url.host.size() <= host.size() + 1 || !url.host.ends_with(host) ||
            url.host[url.host.size() - host.size() - 1] != '.')
            return false;
    } else if (url.host != host) {
        return false;
    }
    // Both ports are optional, so a pattern without a port matches a page whose address has none.
    return any_port || url.port == port;
}

// Builds the rule without adding it to a table. An address that does not parse yields the origin
// "://", which `OriginPattern::compile` refuses, so adding that rule returns an error.
std::optional<AccessRule> custom_rule_for(std::string_view platform_address) {
    auto url = parse_url(platform_address);
    std::string scheme = url ? url->scheme : std::string();
    std::string host = url ? url->host : std::string();
    if (scheme == "https" && on_platform_domain(host)) return std::nullopt;
    if (host == "localhost") return std::nullopt;
    AccessRule rule;
    rule.identifier = std::string(kCustomRuleId);
    rule.local = true;
    // With an explicit port the origin names it: a pattern without one matches only the
    // scheme's default port, so a platform on http://intranet:8080 would get no command at all.
    std::string origin = scheme + "://" + host;
    if (url && url->port) origin += ":" + std::to_string(*url->port);
    rule.remote_origins = {std::move(origin)};
    rule.windows = {"*"};
    for (const auto& c : kAppCommands)
        if (c.access == CommandAccess::runtime_rule) rule.permissions.push_back(app_permission(c.name));
    // Each name must be among the framework's default commands; a single unknown one makes
    // `add_rule` refuse the whole rule.
    for (std::string_view c :
         {"start_dragging", "internal_toggle_maximize", "minimize", "toggle_maximize", "is_maximized"})
        rule.permissions.push_back(framework_permission("window", c));
    return rule;
}

AccessTable::AccessTable(std::string_view platform_address) {
    AccessRule app_pages;
    app_pages.identifier = "app-pages";
    app_pages.local = true;
    app_pages.windows = {"*"};
    for (const auto& c : kAppCommands) app_pages.permissions.push_back(app_permission(c.name));
    for (const auto& c : fw::kDefaultCommands) app_pages.permissions.push_back(framework_permission(c.family, c.command));

    AccessRule platform_pages;
    platform_pages.identifier = "platform-pages";
    platform_pages.windows = {"*"};
    // The bare domain is listed beside its "*." pattern because that pattern covers subdomains
    // only.
    platform_pages.remote_origins = {"https://" + std::string(kAppHost), "https://*." + std::string(kPlatformDomain),
                                     "https://" + std::string(kPlatformDomain)};
    auto platform = parse_url(platform_address);
    // Pages on localhost get platform rights only when the configured platform itself is there
    // over http; the port is then free.
    if (platform && platform->scheme == "http" && platform->host == "localhost")
        platform_pages.remote_origins.push_back("http://localhost:*");
    for (const auto& c : kAppCommands)
        if (c.access != CommandAccess::local_only) platform_pages.permissions.push_back(app_permission(c.name));
    for (const auto& c : fw::kFramelessWindowCommands)
        platform_pages.permissions.push_back(framework_permission(c.family, c.command));

    // `add_rule_locked` expects the lock to be held. `add_rule` takes it itself and so must not be
    // called from here.
    std::unique_lock lock(mutex_);
    // Built-in values: a failure here is a programming error that the tests catch.
    (void)add_rule_locked(app_pages);
    (void)add_rule_locked(platform_pages);
}

std::expected<AccessTable::Grant, std::string> AccessTable::resolve_permission(std::string_view id) const {
    auto unknown = [&] { return std::unexpected("unknown permission " + std::string(id)); };
    if (id.starts_with("core:")) {
        // The id is compared with the one built for each default command, not taken apart.
        // Framework commands can therefore be granted but not denied: "core:window:deny-minimize"
        // is unknown.
        for (const auto& c : fw::kDefaultCommands)
            if (framework_permission(c.family, c.command) == id) return Grant{fw::command_key(c), false};
        return unknown();
    }
    bool deny = id.starts_with("deny-");
    if (!deny && !id.starts_with("allow-")) return unknown();
    std::string_view name = id.substr(deny ? 5 : 6);
    // Compared in hyphen form, but the grant carries the command's own name, which is the key
    // `allows` looks up.
    for (const auto& c : kAppCommands)
        if (dashed(c.name) == name) return Grant{std::string(c.name), deny};
    return unknown();
}

// Origins and permissions are all resolved before the table changes, so a rule that fails leaves
// no partial grants and its identifier stays free.
std::expected<void, std::string> AccessTable::add_rule_locked(const AccessRule& rule) {
    if (rules_.contains(rule.identifier)) return std::unexpected("rule " + rule.identifier + " already exists");
    std::vector<OriginPattern> origins;
    for (const auto& o : rule.remote_origins) {
        auto p = OriginPattern::compile(o);
        if (!p) return std::unexpected(p.error());
        origins.push_back(std::move(*p));
    }
    std::vector<Grant> grants;
    for (const auto& id : rule.permissions) {
        auto g = resolve_permission(id);
        if (!g) return std::unexpected(g.error());
        grants.push_back(std::move(*g));
    }
    for (const auto& g : grants) {
        if (g.deny) {
            // A denial keeps neither the rule's origins nor its windows: it blocks the command for
            // every caller, whatever other rules allow.
            denied_.insert(g.key);
            continue;
        }
        auto& rows = allowed_[g.key];
        // Local pages and each origin get separate rows: a local rule with two origins adds three
        // rows per allowed command.
        if (rule.local) rows.push_back(Row{true, std::nullopt, rule.windows, rule.webviews});
        for (const auto& o : origins) rows.push_back(Row{false, o, rule.windows, rule.webviews});
    }
    rules_.insert(rule.identifier);
    return {};
}

std::expected<void, std::string> AccessTable::add_rule(const AccessRule& rule) {
    std::unique_lock lock(mutex_);
    return add_rule_locked(rule);
}

bool AccessTable::allows(std::string_view key, const fw::Caller& caller) const {
    std::optional<Url> page;
    if (!caller.local) {
        // A remote page is judged by its address, or by its origin when the address is empty. If
        // that does not parse, the call is refused.
        page = parse_url(caller.url.empty() ? caller.origin : caller.url);
        if (!page) return false;
    }
    std::shared_lock lock(mutex_);
    if (denied_.contains(key)) return false;
    auto it = allowed_.find(key);
    if (it == allowed_.end()) return false;
    for (const auto& row : it->second) {
        if (row.local != caller.local) continue;
        // `page` and `row.origin` are both set here, since the line above leaves only remote rows
        // for a remote caller.
        if (!row.local && !row.origin->matches(*page)) continue;
        bool window = std::any_of(row.windows.begin(), row.windows.end(),
                                  [&](const std::string& g) { return glob_match(g, caller.window_label); });
        bool webview = std::any_of(row.webviews.begin(), row.webviews.end(),
                                   [&](const std::string& g) { return glob_match(g, caller.webview_label); });
        // One matching label is enough, so a rule that lists windows but no webviews can still
        // grant.
        if (window || webview) return true;
    }
    return false;
}

std::size_t AccessTable::key_count() const {
    std::shared_lock lock(mutex_);
    // Counts commands that have an allow entry, including those that are also denied.
    return allowed_.size();
}

fw::AccessCheck AccessTable::check_function() const {
    // The function refers to this table, which must outlive it. Rules added later take effect on
    // its next call.
    return [this](std::string_view key, const fw::Caller& caller) { return allows(key, caller); };
}

}  // namespace wl::config
