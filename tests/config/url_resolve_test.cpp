/*
 * Resolves references against a base address and compares the serialised result, or demands that
 * there be none. Most tests are tables of Case rows that go through check(), which parses the
 * base, resolves the reference and reports the row in its message. The tables separate references
 * that move to another host from those that stay on the base's, and the last test also parses the
 * results again to see that they keep their meaning.
 */
#include "config/url.h"

#include <gtest/gtest.h>

using wl::config::parse_url;
using wl::config::resolve_url;

namespace {

struct Case {
    std::string_view base, ref;
    std::string_view out;  // "" : no address
};

// The three branches keep an empty result from being dereferenced: serialize() in the first
// message runs only when a result came out against expectation. A failed ASSERT here leaves only
// this function, so the caller's loop goes on to its next row.
void check(const Case& c) {
    auto base = parse_url(c.base);
    ASSERT_TRUE(base) << c.base;
    auto r = resolve_url(*base, c.ref);
    if (c.out.empty())
        EXPECT_FALSE(r) << c.base << " + [" << c.ref << "] gave " << r->serialize();
    else if (!r)
        ADD_FAILURE() << c.base << " + [" << c.ref << "] gave nothing, wanted " << c.out;
    else
        EXPECT_EQ(r->serialize(), c.out) << c.base << " + [" << c.ref << "]";
}

}  // namespace

// For schemes such as https a backslash counts as a slash, and tabs and line breaks are dropped
// before parsing. So "/\t/evil.example" is read as "//evil.example", which takes only the scheme
// from the base.
TEST(ResolveUrl, SlashesAndBackslashesThatNameAnotherHost) {
    const Case cases[] = {
        {"https://app.weftlane.com/", "//evil.example/x", "https://evil.example/x"},
        {"https://app.weftlane.com/", "/\\evil.example", "https://evil.example/"},
        {"https://app.weftlane.com/", "\\\\evil.example/p", "https://evil.example/p"},
        {"https://app.weftlane.com/", "\\/evil.example", "https://evil.example/"},
        {"https://app.weftlane.com/", "/\t/evil.example", "https://evil.example/"},
        {"https://app.weftlane.com/", "/\n/evil.example", "https://evil.example/"},
        {"https://app.weftlane.com/", " \x01//evil.example ", "https://evil.example/"},
        {"https://app.weftlane.com/", "///evil.example", "https://evil.example/"},
        {"https://app.weftlane.com/", "https:/\\evil.example", "https://evil.example/"},
        {"https://app.weftlane.com/", "https://evil.example", "https://evil.example/"},
        {"http://localhost:8123/", "//evil.example:99/", "http://evil.example:99/"},
        // Other schemes stand on their own.
        {"https://app.weftlane.com/", "javascript:alert(1)", "javascript:alert(1)"},
        {"https://app.weftlane.com/", "HTTP://Other.Example/", "http://other.example/"},
        // On a non-special base a backslash is no slash.
        {"foo://host/a/b", "/\\x", "foo://host/\\x"},
        {"foo://host/a/b", "//other/c", "foo://other/c"},
    };
    for (const auto& c : cases) check(c);
}

// An empty or fragment-only reference keeps the base's query, but the base's fragment is never
// carried over. A relative path replaces the last segment: "c/d" on /a/b gives /a/c/d, and
// "../../../c" stops at the root and gives /c. "https:c" counts as relative because its scheme is
// the base's, while "http:x" differs and so names the host x.
TEST(ResolveUrl, PathQueryAndFragmentReferencesKeepTheBaseHost) {
    const Case cases[] = {
        {"https://app.weftlane.com/", "/dashboard/chat", "https://app.weftlane.com/dashboard/chat"},
        {"https://u:p@h.example:8443/a/b?q#f", "/x?y#z", "https://u:p@h.example:8443/x?y#z"},
        {"https://h.example/a/b?q#f", "?n", "https://h.example/a/b?n"},
        {"https://h.example/a/b?q#f", "?", "https://h.example/a/b?"},
        {"https://h.example/a/b?q#f", "#g", "https://h.example/a/b?q#g"},
        {"https://h.example/a/b?q#f", "", "https://h.example/a/b?q"},
        {"https://h.example/a/b?q#f", "https:", "https://h.example/a/b?q"},
        {"https://h.example/a/b?q#f", "https:c", "https://h.example/a/c"},
        {"https://h.example/a/b", "https:https:x", "https://h.example/a/https:x"},
        {"https://h.example/a/b", "HTTPS:?n", "https://h.example/a/b?n"},
        {"https://h.example/a/b", "http:x", "http://x/"},
        {"https://h.example/a/b", "c/d", "https://h.example/a/c/d"},
        {"https://h.example/a/b", "../../../c", "https://h.example/c"},
        {"https://h.example/a/b/", "./c/../d/.", "https://h.example/a/b/d/"},
        {"https://h.example/a/b/", "%2e%2E/c", "https://h.example/a/c"},
        {"https://h.example/a/b", "..", "https://h.example/"},
        {"https://h.example/a/b", "c\\..\\d", "https://h.example/a/d"},
        {"https://h.example/", "/p q?r s#t u", "https://h.example/p%20q?r%20s#t%20u"},
        {"https://h.example/", "/p?a\\b", "https://h.example/p?a\\b"},
        {"https://h.example/", "/d/ch\ta\nt?x", "https://h.example/d/chat?x"},
        {"foo://host", "x", "foo://host/x"},
        {"foo://host/a?q", "?r", "foo://host/a?r"},
        {"foo:/a/b", "c", "foo:/a/c"},
    };
    for (const auto& c : cases) check(c);
}

// Only the first "https:" is taken as the scheme; the other 99999 copies and the "x" form one path
// segment. Dropping every copy would leave just "/x".
TEST(ResolveUrl, LongRepeatedSchemesStayAPath) {
    std::string ref;
    for (int i = 0; i < 100000; ++i) ref += "https:";
    auto r = resolve_url(*parse_url("https://h.example/"), ref + "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "h.example");
    // substr(6) removes the one "https:" that was read as the scheme.
    EXPECT_EQ(r->path, "/" + ref.substr(6) + "x");
}

// A mailto address has an opaque path, with nothing to resolve against, so only a reference that
// is just a fragment works on it.
TEST(ResolveUrl, FailsWhereNoAddressComesOut) {
    const Case cases[] = {
        {"mailto:team@weftlane.com", "/dashboard", ""},
        {"mailto:team@weftlane.com", "", ""},
        {"mailto:team@weftlane.com", "#x", "mailto:team@weftlane.com#x"},
        {"https://h.example/", "//", ""},                  // no host
        {"https://h.example/", "//bad host/", ""},
        {"https://h.example/", "//h.example:99999/", ""},  // port out of range
        {"https://h.example/", "http://", ""},
    };
    for (const auto& c : cases) check(c);
}

// From foo:/a/b, "..//evil/x" drops b and a and leaves the path "//evil/x" without a host. Written
// plainly that would read as the host evil, so the serialised form puts "/." before it.
TEST(ResolveUrl, APathOfEmptySegmentsNeverBecomesAHost) {
    const Case cases[] = {
        {"foo:/a/b", "..//evil/x", "foo:/.//evil/x"},
        {"foo:/a/b", "/.//evil/x", "foo:/.//evil/x"},
        {"foo:/a/b", "//evil/x", "foo://evil/x"},  // two slashes do name a host
        {"foo:/.//x", "y", "foo:/.//y"},
    };
    for (const auto& c : cases) {
        check(c);
        // check() returns nothing, so the row is resolved once more to get at the result's host.
        auto r = resolve_url(*parse_url(c.base), c.ref);
        ASSERT_TRUE(r);
        auto again = parse_url(r->serialize());
        ASSERT_TRUE(again);
        // Without the "/." the second parse would give evil here where the first result has no
        // host.
        EXPECT_EQ(again->host, r->host) << c.ref;
    }
}
