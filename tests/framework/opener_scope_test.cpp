/*
 * Checks which addresses a list of star patterns lets through. Table rows go straight to
 * fw::opener_scope_allows, with one list shared by a whole table or a list of one pattern made for
 * each row. A failing row prints its address, so the rest of the table still runs. The tests keep
 * no state between them.
 */
#include "framework/opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(OpenerScope, StarStandsForAnyText) {
    const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    struct Case { std::string url; bool allowed; };
    const Case cases[] = {
        {"https://example.test/a?b", true}, {"http://localhost:8080/", true}, {"mailto:a@b.test", true},
        {"tel:+4912345", true},             {"https://", true},               {"mailto:", true},
        {"file:///etc/passwd", false},      {"javascript:alert(1)", false},   {"HTTPS://example.test", false},
        {"ftp://example.test", false},      {"xhttps://example.test", false}, {"", false},
        {"https:/example.test", false},     {"tel", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::opener_scope_allows(c.url, scope), c.allowed) << c.url;
}

TEST(OpenerScope, PatternsWithSeveralStarsAndNone) {
    struct Case { std::string pattern, url; bool allowed; };
    // The texts between stars must occur in pattern order: "*a*b*" takes "xxaxxbxx" but not
    // "xxbxxaxx".
    const Case cases[] = {
        {"https://*.example.test/*", "https://a.b.example.test/x", true},
        {"https://*.example.test/*", "https://example.test/x", false},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b*", "xxbxxaxx", false},
        {"a*", "a", true},
        {"*", "", true},
        {"exact:x", "exact:x", true},
        {"exact:x", "exact:xy", false},
        {"a**b", "ab", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw::opener_scope_allows(c.url, std::vector<std::string>{c.pattern}), c.allowed)
            << c.pattern << " / " << c.url;
    // Without patterns nothing is allowed.
    EXPECT_FALSE(fw::opener_scope_allows("https://x", std::vector<std::string>{}));
}
