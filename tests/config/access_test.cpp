/*
 * Asks an AccessTable whether a page, described by a fw::Caller, may use a command, and compares
 * the answers with tables of expected results. A table is built for one platform address and knows
 * its own pages from the start; custom_rule_for derives a further rule for a platform outside that
 * domain, which admits pages only once add_rule has accepted it. OriginPattern, which matches page
 * addresses against a rule's origins, and the scope of addresses for the opener are tested on
 * their own.
 */
#include "config/access.h"
#include "framework/acl.h"
#include "framework/command_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using wl::config::AccessRule;
using wl::config::AccessTable;
using wl::config::custom_rule_for;
using wl::config::OriginPattern;

namespace {

fw::Caller local_page(std::string label = "main") {
    fw::Caller c;
    c.window_label = label;
    c.webview_label = label;
    c.url = "weftlane://localhost/index.html";
    c.origin = "weftlane://localhost";
    c.local = true;
    return c;
}

// Leaves the origin unset, so the decision rests on the address. Window and webview get the same
// label; a test that needs them to differ changes the webview afterwards.
fw::Caller remote_page(std::string url, std::string label = "main") {
    fw::Caller c;
    c.window_label = label;
    c.webview_label = label;
    c.url = std::move(url);
    c.local = false;
    return c;
}

// What the check answers, as the page sees it: nothing, or the refusal text.
std::string call(const AccessTable& t, std::string_view key, const fw::Caller& c) {
    // An admitted call gives an empty string, so one comparison checks both the decision and the
    // exact refusal text.
    return t.allows(key, c) ? std::string() : fw::acl_refusal_text(key);
}

}  // namespace

TEST(AccessTable, AppCommandsByPageKind) {
    // P: platform pages; C: pages of the run-time rule.
    struct Row {
        // Two zeros do not mean the command is closed: local pages may still call it, and only
        // remote pages are refused.
        std::string_view command;
        bool platform, custom;
    };
    const Row rows[] = {
        {"browser_signin", 1, 0},     {"capture_close", 1, 1},     {"capture_pin", 1, 1},
        {"capture_pin_get", 1, 1},    {"capture_screen", 1, 1},    {"capture_start", 1, 1},
        {"capture_windows", 1, 1},    {"close_window", 1, 1},      {"install_update", 0, 0},
        {"launcher_focus", 0, 0},     {"launcher_open", 0, 0},     {"launcher_state", 0, 0},
        {"lf_changes", 1, 0},         {"lf_free", 1, 0},           {"lf_info", 1, 0},
        {"lf_keep", 1, 0},            {"lf_open", 1, 0},           {"lf_put", 1, 0},
        {"lf_read", 1, 0},            {"lf_status", 1, 0},         {"lf_synced", 1, 0},
        {"nearby_close", 1, 1},       {"nearby_connect", 1, 1},    {"nearby_poll", 1, 1},
        {"nearby_send", 1, 1},        {"nearby_start", 1, 1},      {"nearby_stop", 1, 1},
        {"notify", 1, 1},             {"open_browser", 1, 0},      {"open_launcher", 1, 1},
        {"open_part", 1, 1},          {"set_startup", 0, 0},       {"share_bytes", 1, 0},
        {"share_take", 1, 0},         {"sync_change_folder", 1, 0}, {"sync_flow_keep", 1, 0},
        {"sync_info", 1, 0},          {"sync_now", 1, 0},          {"sync_open_folder", 1, 0},
        {"sync_open_rel", 0, 0},      {"sync_pause", 1, 0},        {"sync_set_background", 1, 0},
        {"sync_set_key", 1, 0},       {"sync_set_limit", 1, 0},    {"sync_set_on_demand", 0, 0},
        {"sync_window", 0, 0},
    };
    // Catches a command left out of the rows. A new command needs a row here and also raises the
    // total key count checked in the next test.
    ASSERT_EQ(std::size(rows), 46u);

    // A platform on localhost admits http://localhost pages; one elsewhere gets the run-time rule.
    AccessTable on_localhost("http://localhost:8123");
    AccessTable elsewhere("https://staging.example.org:8443/app");
    ASSERT_TRUE(elsewhere.add_rule(*custom_rule_for("https://staging.example.org:8443/app")));

    for (const auto& r : rows) {
        const std::string refused = fw::acl_refusal_text(r.command);
        auto expect = [&](bool admitted) { return admitted ? std::string() : refused; };
        for (const AccessTable* t : {&on_localhost, &elsewhere}) {
            // Local pages are admitted for each row whatever its columns say, and under either
            // window label.
            EXPECT_EQ(call(*t, r.command, local_page()), "") << r.command;
            EXPECT_EQ(call(*t, r.command, local_page("launcher")), "") << r.command;
            EXPECT_EQ(call(*t, r.command, remote_page("https://app.weftlane.com/dashboard")), expect(r.platform))
                << r.command;
            // Subdomains of any depth count as the platform, and the window's label plays no part
            // for these pages.
            EXPECT_EQ(call(*t, r.command, remote_page("https://eu.files.weftlane.com/x?y#z", "doc-1")),
                      expect(r.platform))
                << r.command;
            EXPECT_EQ(call(*t, r.command, remote_page("https://weftlane.com/")), expect(r.platform)) << r.command;
            EXPECT_EQ(call(*t, r.command, remote_page("https://evil.example/")), refused) << r.command;
            // The host ends in the platform's name but has no dot before it, so it is another
            // domain. The next two keep the right host and fail on the scheme and on the port.
            EXPECT_EQ(call(*t, r.command, remote_page("https://evilweftlane.com/")), refused) << r.command;
            EXPECT_EQ(call(*t, r.command, remote_page("http://app.weftlane.com/")), refused) << r.command;
            EXPECT_EQ(call(*t, r.command, remote_page("https://app.weftlane.com:8443/")), refused) << r.command;
        }
        EXPECT_EQ(call(on_localhost, r.command, remote_page("http://localhost:8123/dashboard")), expect(r.platform))
            << r.command;
        // Any port on localhost is admitted, not just the platform's 8123. The loopback address
        // below is refused, since hosts are compared by name and not by where they lead.
        EXPECT_EQ(call(on_localhost, r.command, remote_page("http://localhost:9/")), expect(r.platform)) << r.command;
        EXPECT_EQ(call(on_localhost, r.command, remote_page("http://127.0.0.1:8123/")), refused) << r.command;
        EXPECT_EQ(call(on_localhost, r.command, remote_page("https://staging.example.org/")), refused) << r.command;
        EXPECT_EQ(call(elsewhere, r.command, remote_page("http://localhost:8123/")), refused) << r.command;
        EXPECT_EQ(call(elsewhere, r.command, remote_page("https://staging.example.org:8443/app")), expect(r.custom))
            << r.command;
        // The rule names the platform's port: the same host on another port is another site.
        EXPECT_EQ(call(elsewhere, r.command, remote_page("https://staging.example.org/app")), refused) << r.command;
        EXPECT_EQ(call(elsewhere, r.command, remote_page("https://staging.example.org:9443/")), refused) << r.command;
        EXPECT_EQ(call(elsewhere, r.command, remote_page("http://staging.example.org/")), refused) << r.command;
    }
}

TEST(AccessTable, FrameworkCommandsByPageKind) {
    AccessTable t("https://app.weftlane.com");
    // The rule need not belong to the table's own platform: here a weftlane.com table gains an
    // intranet host, so both kinds of remote page can be checked against one table.
    ASSERT_TRUE(t.add_rule(*custom_rule_for("http://intranet.corp/")));
    std::set<std::string> frameless;
    for (const auto& c : fw::kFramelessWindowCommands) frameless.insert(fw::command_key(c));
    ASSERT_EQ(frameless.size(), 5u);

    for (const auto& c : fw::kDefaultCommands) {
        const std::string key = fw::command_key(c);
        // Platform pages and pages of the run-time rule get the same framework commands, namely
        // those a page needs to act as its own window frame.
        const bool remote = frameless.contains(key);
        EXPECT_TRUE(t.allows(key, local_page())) << key;
        EXPECT_EQ(t.allows(key, remote_page("https://app.weftlane.com/dashboard")), remote) << key;
        EXPECT_EQ(t.allows(key, remote_page("http://intranet.corp/x")), remote) << key;
        EXPECT_FALSE(t.allows(key, remote_page("https://other.example/"))) << key;
    }
    // Keys written out by hand, because the loop above takes its expectation from the same list: a
    // command wrongly added there would change the expected value too.
    EXPECT_FALSE(t.allows("plugin:window|is_visible", remote_page("https://app.weftlane.com/")));
    EXPECT_FALSE(t.allows("plugin:event|listen", remote_page("https://app.weftlane.com/")));
    EXPECT_TRUE(t.allows("plugin:window|start_dragging", remote_page("https://app.weftlane.com/")));
    EXPECT_TRUE(t.allows("plugin:window|is_maximized", remote_page("https://app.weftlane.com/")));
    // The clipboard, dialog and other facilities are for the client's own code only; names
    // that are no command are refused before the dispatcher sees them.
    for (std::string_view key : {"plugin:clipboard|read_text", "plugin:dialog|open", "nothing", "", "open-part",
                                 "OPEN_PART", "open_part ", "plugin:window|minimize2"}) {
        // Even a local page is refused, so being local does not open unknown keys. Keys are
        // compared exactly: a hyphen, capitals or a trailing space make another name.
        EXPECT_FALSE(t.allows(key, local_page())) << key;
        EXPECT_EQ(call(t, key, local_page()), "Command " + std::string(key) + " not allowed by ACL");
    }
    // 46 app commands and 97 framework commands; the run-time rule adds no key.
    EXPECT_EQ(t.key_count(), 143u);
}

TEST(AccessTable, PageAddressesThatMatchNothing) {
    AccessTable t("http://localhost:8123");
    // The client's own scheme is in this list on purpose: a caller is local by its flag, and an
    // address that looks local does not make it so.
    for (std::string_view url : {"", "not a url", "https://", "weftlane://localhost/index.html",
                                 "file:///etc/passwd", "https://app.weftlane.com.evil.example/",
                                 "https://localhost/", "data:text/html,x"}) {
        EXPECT_FALSE(t.allows("open_part", remote_page(std::string(url)))) << url;
    }
    // Without the address the origin serves.
    fw::Caller c = remote_page("");
    c.origin = "https://app.weftlane.com";
    EXPECT_TRUE(t.allows("open_part", c));
}

// Pages are matched on the ASCII form of their host: a host that only looks like the
// platform's is another site, while one written in full width or with ignorable characters is
// the platform itself, as the browser loads it.
TEST(AccessTable, LookAlikeHostsAreOtherSites) {
    AccessTable t("https://app.weftlane.com");
    // The rule is given in Unicode and must match pages addressed in Unicode, in capitals or in
    // the xn-- form, since all three come to the same ASCII host.
    ASSERT_TRUE(t.add_rule(*custom_rule_for("https://bücher.example")));
    struct Case {
        std::string_view url;
        bool platform, custom;
    };
    const Case cases[] = {
        {"https://app.weftl\u0430ne.com/dashboard", false, false},  // Cyrillic "a"
        {"https://app.xn--weftlne-6fg.com/", false, false},
        {"https://weftlane.c\u043Em/", false, false},                // Cyrillic "o"
        {"https://app.weftlane.com\u3002evil.example/", false, false},
        {"https://app.weftlane.com%2Eevil.example/", false, false},
        {"https://evil.example/app.weftlane.com", false, false},
        {"https://ａｐｐ.ｗｅｆｔｌａｎｅ.ｃｏｍ/dashboard", true, false},
        {"https://app.weftlane\u3002com/", true, false},
        {"https://app.weft\u200Blane.com/", true, false},
        {"https://\u0430pp.weftlane.com/", true, false},  // a subdomain of the platform's, if odd
        {"https://bücher.example/x", false, true},
        {"https://xn--bcher-kva.example/", false, true},
        {"https://BÜCHER.example/", false, true},
        {"https://bucher.example/", false, false},
        {"https://b\u00FCcher.example:444/", false, false},
    };
    for (const auto& c : cases) {
        // lf_read is granted to platform pages but not by the run-time rule, while notify is
        // granted to both. For bücher.example the first is therefore false and the second true,
        // which shows which of the two matched.
        EXPECT_EQ(t.allows("lf_read", remote_page(std::string(c.url))), c.platform) << c.url;
        EXPECT_EQ(t.allows("notify", remote_page(std::string(c.url))), c.platform || c.custom) << c.url;
    }
}

TEST(CustomRule, AddedOnlyOutsideThePlatformDomain) {
    struct Case {
        std::string_view platform;
        std::string_view origin;  // the rule's one remote origin; empty: no rule
    };
    const Case cases[] = {
        {"https://app.weftlane.com", ""},
        {"https://APP.Weftlane.com/", ""},
        {"https://a.b.c.weftlane.com/x", ""},
        {"https://weftlane.com", ""},
        {"http://localhost:8080/", ""},
        {"https://localhost/", ""},
        {"http://localhost", ""},
        {"http://weftlane.com", "http://weftlane.com"},
        {"http://app.weftlane.com", "http://app.weftlane.com"},
        {"https://notweftlane.com", "https://notweftlane.com"},
        {"https://weftlane.com.evil.example", "https://weftlane.com.evil.example"},
        {"https://ａｐｐ.ｗｅｆｔｌａｎｅ.ｃｏｍ", ""},                     // the platform, in full width
        {"https://weftl\u0430ne.com", "https://xn--weftlne-6fg.com"},  // a Cyrillic "a"
        {"https://bücher.example:8443", "https://xn--bcher-kva.example:8443"},
        {"https://staging.example.org:8443/app/x?y", "https://staging.example.org:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://staging.example.org:443/app", "https://staging.example.org"},
        {"http://intranet:80", "http://intranet"},
        {"mailto:a@b.c", "mailto://"},
    };
    for (const auto& c : cases) {
        // No rule is made where the built-in grants already reach: https on weftlane.com and its
        // subdomains, or localhost. Plain http on weftlane.com does get one, because the built-in
        // grant there is for https.
        auto rule = custom_rule_for(c.platform);
        if (c.origin.empty()) {
            EXPECT_FALSE(rule.has_value()) << c.platform;
            continue;
        }
        ASSERT_TRUE(rule.has_value()) << c.platform;
        EXPECT_EQ(rule->identifier, "weftlane-custom");
        EXPECT_TRUE(rule->local);
        ASSERT_EQ(rule->remote_origins.size(), 1u);
        EXPECT_EQ(rule->remote_origins[0], c.origin) << c.platform;
        EXPECT_EQ(rule->windows, std::vector<std::string>{"*"});
        // Equals the 16 app commands marked custom in the rows above plus the 5 frameless window
        // commands.
        EXPECT_EQ(rule->permissions.size(), 21u);
    }
}

TEST(CustomRule, AddingFailsWholeAndOnce) {
    // All steps share this table and depend on their order: the two refused rules come first,
    // while the page still has no access, so that anything they left behind would show.
    AccessTable t("https://staging.example.org");
    auto rule = *custom_rule_for("https://staging.example.org");
    const auto page = remote_page("https://staging.example.org/dashboard");

    // An address without a host makes no pattern: the rule is refused and nothing changes.
    auto hostless = *custom_rule_for("mailto:a@b.c");
    EXPECT_FALSE(t.add_rule(hostless).has_value());

    // An unknown permission refuses the whole rule, the good permissions included.
    auto bad = rule;
    bad.permissions.push_back("allow-format-disk");
    auto r = t.add_rule(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unknown permission allow-format-disk");
    // The copy also carried a valid permission for open_part, so this would be true if the rule
    // had been added up to the bad entry.
    EXPECT_FALSE(t.allows("open_part", page));

    // Succeeds although two rules with the same identifier were refused before it: a failed
    // attempt does not use up the name.
    ASSERT_TRUE(t.add_rule(rule).has_value());
    EXPECT_TRUE(t.allows("open_part", page));
    EXPECT_TRUE(t.allows("plugin:window|minimize", page));
    // Identical content makes no difference; the identifier alone must be unique within a table.
    auto again = t.add_rule(rule);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "rule weftlane-custom already exists");
    AccessRule builtin_name;
    builtin_name.identifier = "app-pages";
    EXPECT_FALSE(t.add_rule(builtin_name).has_value());

    // A deny permission wins over every grant of its command.
    AccessRule deny;
    deny.identifier = "lockdown";
    // The rule names no windows and no origins, yet its denial reaches the remote page and the
    // local page alike. Other commands, such as notify, keep their grants.
    deny.permissions = {"deny-open-part"};
    ASSERT_TRUE(t.add_rule(deny).has_value());
    EXPECT_FALSE(t.allows("open_part", page));
    EXPECT_FALSE(t.allows("open_part", local_page()));
    EXPECT_TRUE(t.allows("notify", page));
}

TEST(AccessTable, WindowAndWebviewPatterns) {
    AccessTable t("https://app.weftlane.com");
    AccessRule r;
    r.identifier = "pins";
    r.remote_origins = {"https://pins.example"};
    r.windows = {"pin-*"};
    r.webviews = {"cap?ure"};
    r.permissions = {"allow-capture-pin-get"};
    ASSERT_TRUE(t.add_rule(r).has_value());
    // remote_page gives both labels the same value, so the webview is set apart here to test the
    // two pattern lists separately.
    auto page = [](std::string window, std::string webview) {
        fw::Caller c = remote_page("https://pins.example/p", window);
        c.webview_label = std::move(webview);
        return c;
    };
    // Either label is enough: pin-3 matches the window pattern though webview x matches nothing,
    // and capture matches the webview pattern though window main does not.
    EXPECT_TRUE(t.allows("capture_pin_get", page("pin-3", "x")));
    EXPECT_TRUE(t.allows("capture_pin_get", page("main", "capture")));
    // A pattern has to cover the whole label. The ? stands for one character, so captures has one
    // letter too many, and pin lacks the hyphen that pin-* requires.
    EXPECT_FALSE(t.allows("capture_pin_get", page("main", "captures")));
    EXPECT_FALSE(t.allows("capture_pin_get", page("pin", "x")));
    EXPECT_FALSE(t.allows("capture_pin", page("pin-3", "x")));
}

TEST(OriginPattern, CompilesAndMatches) {
    struct Case {
        std::string_view pattern, url;
        bool match;
    };
    // A pattern without a port means the scheme's default, so :443 matches https and :444 does
    // not. A leading *. needs at least one label in front, which leaves out the bare domain, and
    // :* accepts any port or none.
    const Case cases[] = {
        {"https://app.weftlane.com", "https://app.weftlane.com/any/path?q#f", true},
        {"https://app.weftlane.com", "https://app.weftlane.com:443/", true},
        {"https://app.weftlane.com", "https://app.weftlane.com:444/", false},
        {"https://app.weftlane.com", "http://app.weftlane.com/", false},
        {"https://*.weftlane.com", "https://a.b.weftlane.com/", true},
        {"https://*.weftlane.com", "https://weftlane.com/", false},
        {"https://*.weftlane.com", "https://xweftlane.com/", false},
        {"https://*.weftlane.com", "https://a.weftlane.com.evil/", false},
        {"http://localhost:*", "http://localhost:1/", true},
        {"http://localhost:*", "http://localhost/", true},
        {"http://localhost:*", "https://localhost:1/", false},
        {"http://localhost:*", "http://localhost.evil:1/", false},
        {"http://Example.COM:8080/", "http://example.com:8080/x", true},
        {"http://example.com:8080", "http://example.com/", false},
        {"http://[::1]:8080", "http://[::1]:8080/", true},
    };
    for (const auto& c : cases) {
        auto p = OriginPattern::compile(c.pattern);
        ASSERT_TRUE(p.has_value()) << c.pattern;
        auto u = wl::config::parse_url(c.url);
        ASSERT_TRUE(u.has_value()) << c.url;
        EXPECT_EQ(p->matches(*u), c.match) << c.pattern << " vs " << c.url;
    }
    // A wildcard may only stand for whole leading labels with a domain after it, a port must be
    // present after its colon and fit in 16 bits, and a path is refused although a lone trailing
    // slash compiles.
    for (std::string_view bad : {"", "https://", "://x", "mailto://", "https://*", "https://a*.b.com",
                                 "https://x.com:", "https://x.com:70000", "https://x.com/path", "x.com"}) {
        EXPECT_FALSE(OriginPattern::compile(bad).has_value()) << bad;
    }
}

TEST(AccessTable, ChecksFromManyThreadsWhileTheRuleIsAdded) {
    AccessTable t("https://staging.example.org");
    // Taken before the rule exists, and still expected to see it at the end, so the function must
    // consult the live table and not a snapshot.
    auto check = t.check_function();
    std::vector<std::thread> threads;
    std::atomic<int> admitted{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // How many of the 8000 checks are admitted depends on when the rule lands, so no
            // number is asserted; the point is that checking and adding may overlap.
            for (int n = 0; n < 2000; ++n)
                if (check("notify", remote_page("https://staging.example.org/"))) ++admitted;
        });
    ASSERT_TRUE(t.add_rule(*custom_rule_for("https://staging.example.org")).has_value());
    // The threads use the table and the counter by reference, so they must end before either goes
    // out of scope.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(check("notify", remote_page("https://staging.example.org/")));
}

TEST(OpenerScope, OnlyMailPhoneAndWebAddresses) {
    struct Case {
        std::string_view address;
        bool allowed;
    };
    // The scheme is compared as written, so HTTPS in capitals is refused, and https needs both
    // slashes. The client's own scheme is not opened either.
    const Case cases[] = {
        {"https://example.org/x", true}, {"http://localhost:1/", true}, {"mailto:a@b.c", true},
        {"tel:+4912345", true},          {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"weftlane://localhost/", false}, {"smb://host/share", false},  {"HTTPS://x", false},
        {"", false},                     {"https:/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::config::opener_scope_allows(c.address), c.allowed) << c.address;
}
