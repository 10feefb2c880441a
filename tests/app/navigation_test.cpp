#include "app/navigation.h"

#include <gtest/gtest.h>

using namespace wl;

namespace {
config::Url url(std::string_view s) { return *config::parse_url(s); }
const config::Url kPlatform = url("https://app.weftlane.com");
}  // namespace

TEST(Navigation, PlatformAndAllowedAddresses) {
    struct Case {
        std::string_view platform, target;
        bool platform_url, allowed;
    };
    const Case cases[] = {
        {"https://app.weftlane.com", "https://app.weftlane.com/dashboard", true, true},
        {"https://app.weftlane.com", "http://weftlane.com/", true, true},
        {"https://app.weftlane.com", "https://files.eu.weftlane.com:8443/x", true, true},
        {"https://app.weftlane.com", "https://xweftlane.com/", false, false},
        {"https://app.weftlane.com", "https://weftlane.com.evil.example/", false, false},
        {"https://app.weftlane.com", "wss://app.weftlane.com/", false, false},
        {"https://app.weftlane.com", "ftp://weftlane.com/", false, false},
        // Hosts compare in their ASCII form: a look-alike is a foreign site.
        {"https://app.weftlane.com", "https://app.weftl\u0430ne.com/dashboard", false, false},
        {"https://app.weftlane.com", "https://xn--weftlne-6fg.com/", false, false},
        {"https://app.weftlane.com", "https://weftlane.com\u3002evil.example/", false, false},
        {"https://app.weftlane.com", "https://accounts.g\u043Eogle.com/", false, false},
        {"https://app.weftlane.com", "https://ａｐｐ.ｗｅｆｔｌａｎｅ.ｃｏｍ/dashboard", true, true},
        {"https://app.weftlane.com", "https://login.live\u3002com/", false, true},
        {"https://bücher.example", "https://xn--bcher-kva.example/x", true, true},
        {"https://bücher.example", "https://bucher.example/", false, false},
        {"http://staging.example.org:9000", "https://staging.example.org/", true, true},
        {"http://staging.example.org:9000", "http://staging.example.org:1/", true, true},
        {"https://app.weftlane.com", "http://localhost:3000/", false, true},
        {"https://app.weftlane.com", "https://accounts.google.com/o/oauth2", false, true},
        {"https://app.weftlane.com", "https://login.live.com/", false, true},
        {"https://app.weftlane.com", "https://login.microsoftonline.com/common", false, true},
        {"https://app.weftlane.com", "https://eu.accounts.google.com/", false, false},
        {"https://app.weftlane.com", "https://example.org/", false, false},
        {"https://app.weftlane.com", "about:blank", false, true},
        {"https://app.weftlane.com", "data:text/html,hi", false, true},
        {"https://app.weftlane.com", "blob:https://app.weftlane.com/1-2", false, true},
        {"https://app.weftlane.com", "weftlane://localhost/index.html", false, true},
        {"https://app.weftlane.com", "mailto:a@weftlane.com", false, false},
        {"https://app.weftlane.com", "tel:+4912345", false, false},
        {"https://app.weftlane.com", "file:///etc/passwd", false, false},
        {"https://app.weftlane.com", "javascript:alert(1)", false, false},
    };
    for (auto c : cases) {
        auto p = url(c.platform);
        auto t = url(c.target);
        EXPECT_EQ(is_platform_url(t, p), c.platform_url) << c.target << " on " << c.platform;
        EXPECT_EQ(allow_navigation(t, p), c.allowed) << c.target << " on " << c.platform;
    }
}

TEST(Navigation, PartWindowDecisions) {
    using A = NavigationAction;
    struct Case {
        bool separate;
        std::string_view own, target;
        bool new_window;
        A action;
        std::string_view path;
    };
    const Case cases[] = {
        // Separate windows: another part's page goes to its window, the own part's stays.
        {true, "main", "https://app.weftlane.com/dashboard/chat?r=1#m", false, A::hand_on, "/dashboard/chat?r=1"},
        {true, "main", "https://app.weftlane.com/dashboard", false, A::proceed, ""},
        {true, "main", "https://app.weftlane.com/dashboards", false, A::proceed, ""},  // owned by main
        {true, "chat", "https://app.weftlane.com/dashboards", false, A::hand_on, "/dashboards"},
        {true, "chat", "https://app.weftlane.com/dashboard/me/mail/x", false, A::proceed, ""},
        {true, "doc-a", "https://app.weftlane.com/dashboard/documents/a?v=3", false, A::proceed, ""},
        {true, "doc-a", "https://app.weftlane.com/dashboard/documents/b", false, A::hand_on,
         "/dashboard/documents/b"},
        {true, "main", "https://app.weftlane.com/mail-window?t=m1", false, A::proceed, ""},  // no dashboard page
        {true, "main", "https://app.weftlane.com/login", false, A::proceed, ""},
        {true, "main", "http://localhost:3000/dashboard/chat", false, A::proceed, ""},  // not the platform
        // A new window: every dashboard page and the mail window are handed on, own part too.
        {true, "main", "https://app.weftlane.com/dashboard", true, A::hand_on, "/dashboard"},
        {true, "chat", "https://app.weftlane.com/dashboard/chat", true, A::hand_on, "/dashboard/chat"},
        {true, "main", "https://app.weftlane.com/mail-window?t=m1#f", true, A::hand_on, "/mail-window?t=m1"},
        {true, "main", "https://app.weftlane.com/mail-window/", true, A::proceed, ""},
        {true, "main", "https://app.weftlane.com/login", true, A::proceed, ""},
        // One window: platform links stay, new windows become popups.
        {false, "main", "https://app.weftlane.com/dashboard/chat", false, A::proceed, ""},
        {false, "main", "https://app.weftlane.com/dashboard/chat", true, A::proceed, ""},
        {false, "main", "https://app.weftlane.com/mail-window?t=m1", true, A::proceed, ""},
        // Foreign addresses go to the browser in either mode and either way.
        {true, "main", "https://example.org/dashboard", false, A::open_in_browser, ""},
        {true, "main", "https://example.org/dashboard", true, A::open_in_browser, ""},
        {true, "main", "https://app.weftl\u0430ne.com/dashboard/chat", false, A::open_in_browser, ""},
        {true, "main", "https://ａｐｐ.ｗｅｆｔｌａｎｅ.ｃｏｍ/dashboard/chat", false, A::hand_on, "/dashboard/chat"},
        {false, "chat", "mailto:a@weftlane.com", false, A::open_in_browser, ""},
        {false, "chat", "mailto:a@weftlane.com", true, A::open_in_browser, ""},
        {true, "chat", "about:blank", true, A::proceed, ""},
        {true, "chat", "https://accounts.google.com/", true, A::proceed, ""},
        {true, "chat", "weftlane://localhost/index.html?offline=1", false, A::proceed, ""},
    };
    for (auto c : cases) {
        auto d = part_navigation(c.separate, c.own, url(c.target), c.new_window, kPlatform);
        EXPECT_EQ(d.action, c.action) << c.target << " in " << c.own << " separate " << c.separate << " new "
                                      << c.new_window;
        EXPECT_EQ(d.path, c.path) << c.target;
    }
}

TEST(Navigation, OnlyConnectionFailuresRedirectToTheOfflinePage) {
    using E = LoadError;
    const E offline[] = {E::host_name_not_resolved, E::cannot_connect, E::server_unreachable, E::timeout,
                         E::connection_aborted,     E::connection_reset, E::disconnected};
    const E answered[] = {E::certificate, E::invalid_server_response, E::cancelled, E::redirect_failed, E::other};
    for (E e : offline) {
        EXPECT_TRUE(is_offline_error(e)) << static_cast<int>(e);
        EXPECT_TRUE(redirects_to_offline(e, "https://app.weftlane.com/dashboard"));
        EXPECT_TRUE(redirects_to_offline(e, "http://localhost:3000/"));
        EXPECT_TRUE(redirects_to_offline(e, "https://login.live.com/"));
        EXPECT_FALSE(redirects_to_offline(e, "weftlane://localhost/index.html"));
        EXPECT_FALSE(redirects_to_offline(e, "https://app.weftlane.com/x?back=weftlane://localhost/"));
        EXPECT_FALSE(redirects_to_offline(e, "ftp://app.weftlane.com/"));
        EXPECT_FALSE(redirects_to_offline(e, ""));
    }
    for (E e : answered) {
        EXPECT_FALSE(is_offline_error(e)) << static_cast<int>(e);
        EXPECT_FALSE(redirects_to_offline(e, "https://app.weftlane.com/dashboard"));
    }
}

TEST(Navigation, OfflinePageAddressEncodesTheFailedPage) {
    EXPECT_EQ(offline_page_url("https://app.weftlane.com/dashboard/chat?a=1&b=x y#f"),
              "weftlane://localhost/index.html?offline=1&to="
              "https%3A%2F%2Fapp.weftlane.com%2Fdashboard%2Fchat%3Fa%3D1%26b%3Dx+y%23f");
    EXPECT_EQ(form_urlencode("AZaz09*-._ ~+%\xC3\xA4\x01"), "AZaz09*-._+%7E%2B%25%C3%A4%01");
    EXPECT_EQ(form_urlencode(""), "");
    // The page it names is itself local, so redirecting again cannot loop.
    EXPECT_TRUE(is_app_host(offline_page_url("https://x/")));
}
