#include "config/url.h"

#include <gtest/gtest.h>

using wl::config::parse_url;

TEST(ParseUrl, NormalisesAsBrowsersDo) {
    struct Case {
        std::string_view in;
        std::string_view out;  // serialised form; empty: refused
    };
    const Case cases[] = {
        {"https://App.Weftlane.COM", "https://app.weftlane.com/"},
        {"  http://localhost:8080/x \n", "http://localhost:8080/x"},
        {"HTTP://EXAMPLE.com:80/a/../b/./c", "http://example.com/b/c"},
        {"https://example.com:443", "https://example.com/"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http:example.com", "http://example.com/"},
        {"ht\ttp://exa\nmple.com/\r", "http://example.com/"},
        {"http://ex%41mple.com", "http://example.com/"},
        {"http://user:pw@Host.com/", "http://user:pw@host.com/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"https://a.com/p/%2e%2E/q?q=1 2#f g", "https://a.com/q?q=1%202#f%20g"},
        {"https://a.com/\xC3\xA4", "https://a.com/%C3%A4"},
        {"file:///tmp/x", "file:///tmp/x"},
        {"weftlane://localhost/index.html", "weftlane://localhost/index.html"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"localhost:8080", "localhost:8080"},
        // Refused: no scheme, no host, bad ports, bad hosts.
        {"app.weftlane.com", ""},
        {"/dashboard", ""},
        {"", ""},
        {"1http://x.com", ""},
        {"http://", ""},
        {"https:///path", "https://path/"},
        {"http://user@/", ""},
        {"http://exa mple.com", ""},
        {"http://exa<mple.com", ""},
        {"http://example.com:99999", ""},
        {"http://example.com:8a", ""},
        {"http://1.2.3.256", ""},
        {"http://999999999999", ""},
        {"http://[::1", ""},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(url.has_value()) << c.in << " -> " << url->serialize();
        } else {
            ASSERT_TRUE(url.has_value()) << c.in;
            EXPECT_EQ(url->serialize(), c.out) << c.in;
        }
    }
}

TEST(ParseUrl, GivesOriginAndOpaquePaths) {
    auto a = parse_url("https://Example.org:8443/app/x?y#z");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scheme, "https");
    EXPECT_EQ(a->host, "example.org");
    EXPECT_EQ(a->port, 8443);
    EXPECT_EQ(a->path, "/app/x");
    EXPECT_EQ(a->query, "y");
    EXPECT_EQ(a->fragment, "z");
    EXPECT_EQ(a->origin(), "https://example.org:8443");
    EXPECT_FALSE(a->opaque_path());

    auto m = parse_url("mailto:a@b.c");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->opaque_path());
    EXPECT_EQ(m->host, "");

    auto q = parse_url("http://h/?");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->query, "");
    EXPECT_EQ(q->serialize(), "http://h/?");
}

// Addresses a browser refuses: a host missing before credentials or a port, a file address
// with anything but a host, and IPv6 literals that only look like addresses.
TEST(ParseUrl, RefusesWhatABrowserRefuses) {
    const std::string_view refused[] = {
        "e://:pw@:/", "e://:pw@/", "e://u@:5/", "e://:/", "e://:5/", "http://:80/",
        "file://:pw@host/x", "file://@host/", "file://host:/", "file://u@host/", "file://host:8/",
        "file://%40host/",
        "http://[1:2:3:4:5:6:7:8:9]/", "http://[.:]/", "http://[::1::2]/", "http://[1:2:3:4:5:6:7]/",
        "http://[12345::]/", "http://[::1.2.3]/", "http://[::1.2.3.4.5]/", "http://[::01.2.3.4]/",
        "http://[::256.0.0.1]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[:1]/", "http://[1:]/",
        "http://[]/", "http://[g::]/", "e://[::1]x/", "e://[x]/", "e://a[b/", "e://a^b/",
    };
    for (auto in : refused) {
        auto url = parse_url(in);
        EXPECT_FALSE(url.has_value()) << in << " -> " << url->serialize();
    }
}

TEST(ParseUrl, WritesIPv6HostsInTheirShortestForm) {
    struct Case {
        std::string_view in, host;
    };
    const Case cases[] = {
        {"http://[0:0::1]/", "[::1]"},
        {"http://[::]/", "[::]"},
        {"http://[0:0:0:0:0:0:0:0]/", "[::]"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},  // the longer run of zeros
        {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},  // the first of two as long
        {"http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},  // one zero piece stays
        {"http://[ABCD:00EF::]/", "[abcd:ef::]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"e://[::1]:8/", "[::1]"},
        {"file://[::1]/x", "[::1]"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.in);
        ASSERT_TRUE(url.has_value()) << c.in;
        EXPECT_EQ(url->host, c.host) << c.in;
    }
}

// Without a host, a path that begins with an empty segment must not read back as a host.
TEST(ParseUrl, SerialisesAPathThatLooksLikeAHostAsAPath) {
    struct Case {
        std::string_view in, out, path;
    };
    const Case cases[] = {
        {"foo:/.//x", "foo:/.//x", "//x"},
        {"foo:/a/..//x/y", "foo:/.//x/y", "//x/y"},
        {"foo:///x", "foo:///x", "/x"},  // an empty host is a host
        {"foo:/a", "foo:/a", "/a"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.in);
        ASSERT_TRUE(url.has_value()) << c.in;
        EXPECT_EQ(url->serialize(), c.out) << c.in;
        EXPECT_EQ(url->path, c.path) << c.in;
        auto again = parse_url(url->serialize());
        ASSERT_TRUE(again.has_value()) << c.in;
        EXPECT_EQ(again->host, url->host) << c.in;
        EXPECT_EQ(again->serialize(), c.out) << c.in;
    }
}

// Hosts as a browser looks them up: letters outside ASCII in their xn-- form, full-width and
// ignorable characters mapped, and a name that no lookup could use refused. Every accepted
// address reads back to itself.
TEST(ParseUrl, MapsHostsToTheirAsciiForm) {
    struct Case {
        std::string_view in;
        std::string_view out;  // serialised form; empty: refused
    };
    const Case cases[] = {
        {"http://你好你好", "http://xn--6qqa088eba/"},
        {"http://%E4%BD%A0%E5%A5%BD%E4%BD%A0%E5%A5%BD/x", "http://xn--6qqa088eba/x"},
        {"https://faß.ExAmPlE/", "https://xn--fa-hia.example/"},  // non-transitional: no "fass"
        {"ftp://%e2%98%83", "ftp://xn--n3h/"},
        {"https://💩.example", "https://xn--ls8h.example/"},
        {"ws://אב.example", "ws://xn--4dbc.example/"},
        {"file://faß.example/x", "file://xn--fa-hia.example/x"},
        {"http://Ｇｏ.com", "http://go.com/"},                      // full-width letters
        {"http://www.foo。bar.com", "http://www.foo.bar.com/"},    // ideographic full stop
        {"http://０Ｘｃ０．０２５０．０１", "http://192.168.0.1/"},  // a full-width IPv4 address
        {"http://a\u200Bb.com", "http://ab.com/"},                // zero-width space
        {"http://a\u00ADb.com", "http://ab.com/"},                // soft hyphen
        {"http://xn--zca.example", "http://xn--zca.example/"},
        {"http://XN--ZCA.example", "http://xn--zca.example/"},
        {"http://xn--ls8h.example", "http://xn--ls8h.example/"},
        // Hyphens and lengths are no rule of an address.
        {"http://-a.b--c.d-/", "http://-a.b--c.d-/"},
        {"http://ü--x.example", "http://xn----x-goa.example/"},
        {"http://-ü.example", "http://xn----eha.example/"},
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/"},
        {"http://éaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9cg.example/"},
        // Opaque hosts are not mapped.
        {"sc://faß.ExAmPlE/", "sc://fa%C3%9F.ExAmPlE/"},
        {"sc://x:/", "sc://x/"},
        // Refused.
        {"http://a.b.c.xn--pokxncvks", ""},  // no valid punycode
        {"http://a.b.c.XN--pokxncvks", ""},
        {"http://10.0.0.xn--pokxncvks", ""},
        {"http://xn--", ""},
        {"http://xn--a.com", ""},
        {"http://\u00AD/", ""},         // nothing left
        {"http://a\u200Db.com", ""},    // a joiner outside its context
        {"http://a\u05D0.com", ""},     // a right-to-left label that begins left-to-right
        {"http://\uFDD0zyx.com", ""},   // a noncharacter
        {"http://%ff.com", ""},          // no UTF-8
        {"http://\u2100.com", ""},      // maps to "a/c"
        {"http://％４１.com", ""},       // maps to "%41"
        {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", ""},
        {"http://%zz%66%a.com", ""},
        {"http://ex%00ample.com", ""},
        {"sc://:/", ""},
        {"sc://:12/", ""},
        {"sc:// /", ""},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(url.has_value()) << c.in << " -> " << url->serialize();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.in;
        EXPECT_EQ(url->serialize(), c.out) << c.in;
        auto again = parse_url(url->serialize());
        ASSERT_TRUE(again.has_value()) << c.in;
        EXPECT_EQ(again->serialize(), c.out) << c.in;
    }
}
