#pragma once
// Which page may call which command. Local pages (the client's own) may call every app
// command and the framework's default set; platform pages the app commands the platform's
// pages use and the five window commands of a frameless window. One rule can be added at run
// time for a platform address outside the platform's domain.
#include "config/app_commands.h"
#include "config/url.h"
#include "framework/invoke.h"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wl::config {

inline constexpr std::string_view kCustomRuleId = "weftlane-custom";

// An origin as a URL pattern: exact scheme; exact host or "*." + domain (any subdomain,
// however deep); port "*" (any) or as written (none written: the scheme's default only).
// Path, query and fragment match anything.
struct OriginPattern {
    std::string scheme;
    std::string host;  // the domain alone when `subdomains`
    bool subdomains = false;
    bool any_port = false;
    std::optional<std::uint16_t> port;

    [[nodiscard]] static std::expected<OriginPattern, std::string> compile(std::string_view text);
    bool matches(const Url& url) const;
};

// A rule as it is added: the permissions it grants to the pages it covers.
struct AccessRule {
    std::string identifier;
    std::string description;
    bool local = false;                       // covers the client's own pages
    std::vector<std::string> remote_origins;  // origin pattern texts
    std::vector<std::string> windows;         // glob patterns over window labels
    std::vector<std::string> webviews;        // glob patterns over web view labels
    std::vector<std::string> permissions;     // "allow-open-part", "core:window:allow-minimize"
};

// The run-time rule for a platform address, or nothing when the built-in patterns already
// cover it (https on the platform domain or a subdomain) or its host is localhost.
std::optional<AccessRule> custom_rule_for(std::string_view platform_address);

// The permission identifier that grants a framework command: "core:window:allow-start-dragging".
std::string framework_permission(std::string_view family, std::string_view command);

class AccessTable {
public:
    // The built-in rules. The page origin http://localhost:* is admitted only when the
    // platform address itself is http on localhost: otherwise any program listening on a
    // local port would get the platform pages' commands.
    explicit AccessTable(std::string_view platform_address);
    AccessTable(const AccessTable&) = delete;
    AccessTable& operator=(const AccessTable&) = delete;

    // True when a row of the key admits the caller. Any thread.
    bool allows(std::string_view command_key, const fw::Caller& caller) const;

    // Adds a rule's rows, all or none. Fails for a known identifier, an unknown permission
    // or an origin that does not compile.
    [[nodiscard]] std::expected<void, std::string> add_rule(const AccessRule& rule);

    std::size_t key_count() const;

    // The framework's hook; the table must outlive it.
    fw::AccessCheck check_function() const;

private:
    struct Row {
        bool local = false;
        std::optional<OriginPattern> origin;
        std::vector<std::string> windows;
        std::vector<std::string> webviews;
    };
    struct Grant {
        std::string key;
        bool deny = false;
    };

    [[nodiscard]] std::expected<Grant, std::string> resolve_permission(std::string_view id) const;
    [[nodiscard]] std::expected<void, std::string> add_rule_locked(const AccessRule& rule);

    mutable std::shared_mutex mutex_;
    std::map<std::string, std::vector<Row>, std::less<>> allowed_;
    std::set<std::string, std::less<>> denied_;
    std::set<std::string, std::less<>> rules_;
};

// The addresses a page may hand to the framework's opener: "*" stands for any text.
inline constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:*", "tel:*", "http://*", "https://*"};
bool opener_scope_allows(std::string_view address);

// "*" any run of characters, "?" one character, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace wl::config
