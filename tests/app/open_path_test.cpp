/*
 * Checks the two decisions behind opening a path. open_path_target resolves the path against the
 * platform's address and gives a window label with the full address, or nothing when the result
 * has another origin. For a window that is already open, navigate_existing then takes that target,
 * the path as asked and the window's current address, and tells whether it has to load the page.
 */
#include "app/open_path.h"

#include <gtest/gtest.h>

using namespace wl;

namespace {
// The text must be a valid address, since the parsed result is dereferenced directly.
config::Url parsed_url(std::string_view s) { return *config::parse_url(s); }
}  // namespace

TEST(OpenPath, LabelAndAddressByMode) {
    struct Case {
        bool separate;
        std::string_view platform, path, label, address;
    };
    // Without separate windows the label is main, while the address is the same in both modes. The
    // path replaces the platform's own path, query and fragment, so /base/?old#f leaves no trace.
    // "/" stands for /dashboard.
    const Case cases[] = {
        {true, "https://app.weftlane.com", "/dashboard/chat", "chat", "https://app.weftlane.com/dashboard/chat"},
        {false, "https://app.weftlane.com", "/dashboard/chat", "main", "https://app.weftlane.com/dashboard/chat"},
        {true, "https://app.weftlane.com", "/", "main", "https://app.weftlane.com/dashboard"},
        {true, "https://app.weftlane.com", "/mail-window?t=m1#x", "mail-m1",
         "https://app.weftlane.com/mail-window?t=m1#x"},
        {true, "https://app.weftlane.com/base/?old#f", "/dashboard/documents/d9?v=2", "doc-d9",
         "https://app.weftlane.com/dashboard/documents/d9?v=2"},
        {true, "http://localhost:8123", "/dashboard/day", "day", "http://localhost:8123/dashboard/day"},
        // The same origin written in full is still the platform.
        {true, "http://localhost:8123", "//localhost:8123/dashboard", "main", "http://localhost:8123/dashboard"},
    };
    for (auto c : cases) {
        auto t = open_path_target(c.separate, c.path, parsed_url(c.platform));
        ASSERT_TRUE(t) << c.path;
        EXPECT_EQ(t->label, c.label) << c.path;
        EXPECT_EQ(t->address.serialize(), c.address) << c.path;
    }
}

TEST(OpenPath, RefusesWhatLeavesThePlatformOrDoesNotResolve) {
    struct Case {
        std::string_view platform, path;
    };
    // Web addresses read a backslash as a slash and drop tabs, so "/\evil.example" resolves to
    // another host though it starts like a local path. The resolved scheme, host and port must
    // therefore be compared, not the raw text. A localhost address without a port means port 80,
    // not 8123.
    const Case cases[] = {
        {"https://app.weftlane.com", "/\\evil.example"},
        {"https://app.weftlane.com", "/\t/evil.example/dashboard/chat"},
        {"https://app.weftlane.com", "\\\\evil.example"},
        {"https://app.weftlane.com", "//evil.example/dashboard"},
        {"https://app.weftlane.com", "https://evil.example/dashboard"},
        {"https://app.weftlane.com", "http://app.weftlane.com/dashboard"},  // another scheme
        {"https://app.weftlane.com", "//app.weftlane.com:444/dashboard"},   // another port
        {"http://localhost:8123", "//localhost/dashboard"},
        {"https://app.weftlane.com", "javascript:alert(1)"},
        {"https://app.weftlane.com", "//"},
        {"mailto:team@weftlane.com", "/dashboard"},  // a base that takes no path
        {"mailto:team@weftlane.com", "/"},
    };
    for (auto c : cases) {
        for (bool separate : {true, false}) {
            auto t = open_path_target(separate, c.path, parsed_url(c.platform));
            // The message is built only when the expectation fails, that is when there is a target
            // to read.
            EXPECT_FALSE(t) << c.platform << " + " << c.path << " gave " << t->address.serialize();
        }
    }
}

TEST(OpenPath, WhetherAnExistingWindowNavigates) {
    struct Case {
        bool separate;
        std::string_view path;
        std::optional<std::string_view> current;  // nothing: unreadable
        bool navigate;
    };
    // "/" leaves an open window where it is. A document window stays if its path is the same,
    // whatever the query: v=2 does not reload v=1. If its address is unreadable, it loads. A mail
    // window stays at any address, while a part window such as chat loads even its own page again.
    const Case cases[] = {
        {true, "/", "https://app.weftlane.com/dashboard/files", false},
        {false, "/", "https://app.weftlane.com/dashboard/files", false},
        {true, "/dashboard/documents/d1?v=2", "https://app.weftlane.com/dashboard/documents/d1?v=1", false},
        {true, "/dashboard/documents/d1/p", "https://app.weftlane.com/dashboard/documents/d1", true},
        {true, "/dashboard/documents/d1", std::nullopt, true},
        {true, "/mail-window?t=m1", "https://app.weftlane.com/somewhere", false},
        {true, "/mail-window?t=m1", std::nullopt, false},
        {true, "/dashboard/chat", "https://app.weftlane.com/dashboard/chat", true},  // reloads
        {false, "/dashboard/documents/d1", "https://app.weftlane.com/dashboard/documents/d1", true},  // main
        {false, "/mail-window?t=m1", "https://app.weftlane.com/dashboard", true},
    };
    const auto platform = parsed_url("https://app.weftlane.com");
    for (auto c : cases) {
        // navigate_existing is not told the mode. It reaches it only through the target, where the
        // same document path is labelled main or doc-d1.
        auto t = open_path_target(c.separate, c.path, platform);
        ASSERT_TRUE(t) << c.path;
        std::optional<config::Url> current;
        if (c.current) current = parsed_url(*c.current);
        EXPECT_EQ(navigate_existing(*t, c.path, current), c.navigate) << c.path << " separate " << c.separate;
    }
}
