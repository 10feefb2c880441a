// The real program against a stand-in platform: a sign-in token handed to a second launch
// reaches the running client, whose sign-in window opens the platform's sign-in page with the
// token, stays hidden for a while and then shows itself; the page hands a link to the
// installed browser (a recorder) with the link as its one argument; a later token sends the
// same window to the new page. Neither the token nor the code appears in the client's output.
// A first start with a token opens the sign-in window and nothing else; one with a token that
// is no sign-in token opens nothing at all.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"
#include "test_files.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/signin.h"
#include "app/verbs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

constexpr const char* kToken = "tok3n-For_The-Sign1n-Page";
constexpr const char* kToken2 = "an0ther-Token_0f-Twenty-Chars";
constexpr const char* kCode = "hand-0ver_C0de";

// The sign-in page: reports what the window gave it and hands a link to the browser.
const char* kSigninPage = R"(<!doctype html><html><head><meta charset='utf-8'><title>Sign in</title></head>
<body style="margin:0;background:#4374BA;color:white;font:24px sans-serif"><p style="padding:40px">Sign in to the
Weftlane browser</p><script>
  (async function () {
    const out = {at: location.href, desktop: window.__WEFTLANE_DESKTOP__};
    const code = 'hand-0ver_C0de';
    if (location.search.indexOf('t=tok3n') >= 0) {
      try { out.handover = await weftlane.invoke('browser_signin', {url: location.origin + '/api/browser/handover?c=' + code}); }
      catch (e) { out.handover = 'error: ' + String(e); }
      try { await weftlane.invoke('browser_signin', {url: 'https://elsewhere.example/api/browser/handover?c=' + code}); }
      catch (e) { out.elsewhere = String(e); }
    }
    await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
  })();
</script></body></html>)";

class BrowserSignin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.started()) << x.error();
        ASSERT_TRUE(server.start());
        server.route("GET", "/browser-signin", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kSigninPage, "text/html");
        });
        record = fs::path(std::getenv("HOME")) / "browser.jsonl";
        setenv("WL_RECORD_FILE", record.c_str(), 1);
        const fs::path browser = fs::path(std::getenv("WL_FAKES_BIN")) / "wl-recorder";
        wl::test_support::install_browser_entry("\"" + browser.native() + "\" --flag %u");
    }
    std::unique_ptr<fakes::ClientProcess> start(const std::vector<std::string>& args) {
        return std::make_unique<fakes::ClientProcess>(
            x.name(), std::vector<std::pair<std::string, std::string>>{{"WEFTLANE_URL", server.url()}}, args);
    }
    std::optional<fakes::RecordedRequest> wait_path(const std::string& path, std::chrono::milliseconds limit = 30s) {
        return server.wait_for([path](const fakes::RecordedRequest& r) { return r.path == path; }, limit);
    }

    fakes::PrivateDisplay x{1024, 768};
    fakes::FakePlatform server;
    fs::path record;
};

TEST_F(BrowserSignin, ASecondLaunchWithATokenOpensTheSigninWindowWhichHandsALinkToTheBrowser) {
    auto client = start({"--open", "main"});
    ASSERT_TRUE(client->started());
    ASSERT_TRUE(client->wait_windows(1, 30s)) << client->output_text();

    // The page reads the code from its query here; the token alone is what the window is given.
    server.set_page("/dashboard", "<!doctype html><body>dashboard</body>");
    auto second = start({"--browser-signin", kToken});
    ASSERT_TRUE(second->started());
    for (int i = 0; i < 1000 && second->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(second->stop(), 0) << second->output_text();

    auto page = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/browser-signin"; }, 30s);
    ASSERT_TRUE(page) << client->output_text();
    EXPECT_EQ(page->query, std::string("t=") + kToken);
    auto report = wait_path("/report");
    ASSERT_TRUE(report) << client->output_text();
    ordered_json out = ordered_json::parse(report->body);
    EXPECT_EQ(out["desktop"].dump(), R"({"part":"browser-signin","separate":false,"version":"0.10.7"})");

    // Hidden at first, then shown by itself.
    EXPECT_TRUE(client->wait_windows(2, 20s)) << client->output_text();
    // The page's colour fills most of the 480 x 640 window once it is painted.
    bool painted = false;
    for (int i = 0; i < 500 && !painted; ++i) {
        painted = fakes::count_screen_pixels(x.name(), 0x4374BA) > 200'000;
        if (!painted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(painted) << "the sign-in page is not on screen";
    fakes::keep_screenshot(x.name(), "browser-signin-window");

    // The page handed its link to the registered browser, with the link as its one argument.
    EXPECT_EQ(out["handover"], nullptr) << out;
    EXPECT_EQ(out["elsewhere"], "not Weftlane's link") << out;
    std::string lines;
    for (int i = 0; i < 1000 && (lines = wl::test_support::whole_lines(record)).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(lines.empty()) << client->output_text();
    const std::string line = lines.substr(0, lines.find('\n'));
    ordered_json started = ordered_json::parse(line);
    EXPECT_EQ(started["argv"].size(), 2u) << started;
    EXPECT_EQ(started["argv"][1], server.url() + "/api/browser/handover?c=" + kCode) << started;

    // A later token sends the same window to its page; no window is added.
    server.clear_requests();
    auto third = start({"--browser-signin", kToken2});
    ASSERT_TRUE(third->started());
    for (int i = 0; i < 1000 && third->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(third->stop(), 0) << third->output_text();
    auto again = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/browser-signin"; }, 30s);
    ASSERT_TRUE(again) << client->output_text();
    EXPECT_EQ(again->query, std::string("t=") + kToken2);
    EXPECT_TRUE(wait_path("/report"));
    EXPECT_FALSE(client->wait_windows(3, 500ms));

    // What travels on a command line stays out of every log.
    for (const std::string& text : {client->output_text(), second->output_text(), third->output_text()}) {
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        EXPECT_EQ(text.find(kToken2), std::string::npos) << text;
        EXPECT_EQ(text.find(kCode), std::string::npos) << text;
    }
    client->stop();
}

TEST_F(BrowserSignin, AFirstStartWithATokenOpensOnlyTheSigninWindow) {
    auto client = start({"--browser-signin", kToken});
    ASSERT_TRUE(client->started());
    auto page = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/browser-signin"; }, 30s);
    ASSERT_TRUE(page) << client->output_text();
    EXPECT_EQ(page->query, std::string("t=") + kToken);
    auto report = wait_path("/report");
    ASSERT_TRUE(report) << client->output_text();
    EXPECT_EQ(ordered_json::parse(report->body)["desktop"]["part"], "browser-signin");
    ASSERT_TRUE(client->wait_windows(1, 20s)) << client->output_text();
    EXPECT_TRUE(fakes::eventually([&] { return fakes::count_screen_pixels(x.name(), 0x4374BA) > 200'000; }))
        << "the sign-in page is not on screen";
    fakes::keep_screenshot(x.name(), "browser-signin-first-start");
    // No start-up window beside it: neither the launcher nor a part asked the platform.
    EXPECT_FALSE(client->wait_windows(2, 500ms));
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/login") << "a part window was opened";
    EXPECT_EQ(client->output_text().find(kToken), std::string::npos);
}

TEST_F(BrowserSignin, AFirstStartWithATokenOfTheWrongFormOpensNothing) {
    // One character short of the shortest token, then one that a token may not hold.
    for (const std::string& bad : {std::string(19, 'a'), std::string("tok3n-For_The-Sign1n+Page")}) {
        SCOPED_TRACE(bad);
        server.clear_requests();
        const fs::path startup = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Weftlane.desktop";
        fs::remove(startup);
        auto client = start({"--browser-signin", bad});
        ASSERT_TRUE(client->started());
        // Setup writes the sign-in shortcut before it looks at the token; a later launch is
        // handled after everything setup did.
        ASSERT_TRUE(fakes::eventually([&] { return fs::exists(startup); })) << client->output_text();
        auto second = start({"--browser-signin", kToken});
        ASSERT_TRUE(fakes::eventually([&] { return !second->running(); }));
        EXPECT_EQ(second->stop(), 0) << second->output_text();
        auto page = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/browser-signin"; }, 30s);
        ASSERT_TRUE(page) << client->output_text();
        EXPECT_EQ(page->query, std::string("t=") + kToken);
        ASSERT_TRUE(client->wait_windows(1, 20s)) << client->output_text();
        EXPECT_FALSE(client->wait_windows(2, 500ms));
        for (const auto& r : server.requests()) {
            EXPECT_NE(r.path, "/login") << "a part window was opened";
            if (r.path == "/browser-signin") {
                EXPECT_EQ(r.query, std::string("t=") + kToken);
            }
        }
        client->stop();
    }
}

}  // namespace
