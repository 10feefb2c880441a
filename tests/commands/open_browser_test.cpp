#include "commands/dispatch.h"

#include "harness.h"

#include <gtest/gtest.h>

using namespace wl::commands;
using wl::commands::testing::Harness;

TEST(OpenBrowser, OpensOnlyHttpsAddressesInTheirNormalForm) {
    struct Case {
        const char* url;
        std::string reply;
        std::string opened;  // what the browser gets, empty when nothing opens
    };
    const Case cases[] = {
        {"https://example.com", "json:null", "https://example.com/"},
        {"HTTPS://Example.COM:443/a/./b/../c?q=1 2#f g", "json:null", "https://example.com/a/c?q=1%202#f%20g"},
        {"  https://example.com/x\t/y  ", "json:null", "https://example.com/x/y"},
        {"https:\\\\example.com\\a\\b", "json:null", "https://example.com/a/b"},
        {"https://user:pa ss@example.com:8443/", "json:null", "https://user:pa%20ss@example.com:8443/"},
        {"https://b\xC3\xBC\x63her.example/\xC3\xA4", "json:null", "https://xn--bcher-kva.example/%C3%A4"},
        {"https://0x7f.1/", "json:null", "https://127.0.0.1/"},
        {"https://[::1]:8080/", "json:null", "https://[::1]:8080/"},
        {"https://example.com/%2e%2E/x/%2e", "json:null", "https://example.com/x/"},
        {"https://example.com?a'b", "json:null", "https://example.com/?a%27b"},
        {"http://example.com", "error:https only", ""},
        {"mailto:someone@example.com", "error:https only", ""},
        {"ftp://example.com", "error:https only", ""},
        {"example.com", "error:not an address", ""},
        {"/dashboard", "error:not an address", ""},
        {"", "error:not an address", ""},
        {"https://", "error:not an address", ""},
        {"https://exa mple.com/", "error:not an address", ""},
        {"https://example.com:99999/", "error:not an address", ""},
        {"https://example.com:8x/", "error:not an address", ""},
        {"https://1.2.3.256/", "error:not an address", ""},
        {"http://", "error:not an address", ""},
        {"1https://example.com", "error:not an address", ""},
    };
    for (const auto& c : cases) {
        Harness h;
        std::vector<std::string> opened;
        h.ctx.hooks.open_in_browser = [&](const std::string& href) { opened.push_back(href); };
        EXPECT_EQ(h.call("open_browser", fw::RequestBody(fw::Json{{"url", c.url}})), c.reply) << c.url;
        EXPECT_EQ(opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened}) << c.url;
    }
}
