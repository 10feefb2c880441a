// The origin a page call is judged by, made from the page's top-level address.
#include <gtest/gtest.h>

#include "framework/app_internal.h"

namespace {

// The table fixes the normal form that origins are compared in: scheme and host in lower case,
// user and password dropped, and port 80 or 443 dropped for its own scheme.
TEST(OriginOf, SchemeHostAndPortOnlyWithDefaultPortsDropped) {
    struct Case {
        std::string url, origin;
    };
    // Addresses without a host, such as "about:blank", give an empty origin instead of an error.
    const Case cases[] = {
        {"weftlane://localhost/index.html?x=1#y", "weftlane://localhost"},
        {"http://localhost:8123/dashboard", "http://localhost:8123"},
        {"http://localhost:80/", "http://localhost"},
        {"https://App.Example.COM:443/a", "https://app.example.com"},
        {"https://app.example.com:8443", "https://app.example.com:8443"},
        {"HTTP://LOCALHOST:5/", "http://localhost:5"},
        {"http://user:pw@localhost:9/", "http://localhost:9"},
        {"about:blank", ""},
        {"data:text/html,hi", ""},
        {"", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::origin_of(c.url), c.origin) << c.url;
}

}  // namespace
