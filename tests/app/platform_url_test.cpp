/*
 * Checks that the platform's address comes from WEFTLANE_URL when that parses as an absolute
 * address, and is the built-in one otherwise.
 */
#include "app/platform_url.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(PlatformUrl, TakesTheEnvironmentOnlyWhenItIsAnAbsoluteAddress) {
    struct Case {
        const char* env;  // nullptr: unset
        std::string_view url;
    };
    const Case cases[] = {
        {nullptr, "https://app.weftlane.com/"},
        {"", "https://app.weftlane.com/"},
        {"app.weftlane.com", "https://app.weftlane.com/"},
        {"/dashboard", "https://app.weftlane.com/"},
        {"http://", "https://app.weftlane.com/"},
        {"http://localhost:8123", "http://localhost:8123/"},
        {"  HTTPS://Staging.Example.org:8443/app/ \t", "https://staging.example.org:8443/app/"},
        {"https://x.example/\xFF", "https://app.weftlane.com/"},       // not UTF-8
        {"https://x.example/\xC0\xAF", "https://app.weftlane.com/"},   // overlong form
        {"https://x.example/\xED\xA0\x80", "https://app.weftlane.com/"},  // a surrogate
        {"https://x.example/\xC3\xA4", "https://x.example/%C3%A4"},
        {"mailto:team@weftlane.com", "mailto:team@weftlane.com"},
    };
    for (const auto& c : cases) {
        // The variable changes between calls, so an address remembered from the first call would
        // fail at the localhost case.
        if (c.env)
            ::setenv("WEFTLANE_URL", c.env, 1);
        else
            ::unsetenv("WEFTLANE_URL");
        EXPECT_EQ(wl::platform_url().serialize(), c.url) << (c.env ? c.env : "(unset)");
    }
    ::unsetenv("WEFTLANE_URL");
}
