// The real program against a stand-in platform, driven from the page and the desktop as a
// user drives it: a page's own navigation while the platform is down ends on the offline page
// and comes back by itself; the pages of a platform on an address with a port get their
// commands; links meant for a new window on a platform page reach the system browser or the
// part's window.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"
#include "fakes/recorder_handler.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/navigation.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using fakes::eventually;

// The start page's "Try again" button and its other accents are drawn in this colour; the web
// view's own error page has none of it.
constexpr std::uint32_t kBrand = 0x4374BA;
// More than the logo's strokes: the filled button of the offline view is on screen.
constexpr long kOfflineButtonPixels = 1500;

// Tells the test that the page has loaded and run its script, and where it is.
constexpr const char* kReady = "fetch('/ready?at=' + encodeURIComponent(location.href), {cache: 'no-store'});";

class PageActions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { record_ = fakes::install_recorder_handler({"x-scheme-handler/https"}); }

    void SetUp() override {
        ASSERT_TRUE(x.started()) << x.error();
        fs::remove(record_);
        ASSERT_TRUE(server.start());
    }

    // The client with its main window on the platform's dashboard, once the page is ready.
    void start_client(const std::string& platform_url) {
        client = std::make_unique<fakes::ClientProcess>(x.name(), std::vector<std::pair<std::string, std::string>>{
                                                                      {"WEFTLANE_URL", platform_url}},
                                                        std::vector<std::string>{"--open", "main"});
        ASSERT_TRUE(client->started());
        ASSERT_TRUE(client->wait_windows(1, 30s)) << client->output_text();
    }
    std::optional<fakes::RecordedRequest> ready(std::chrono::milliseconds limit = 30s) const {
        return server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/ready"; }, limit);
    }
    // A pointer click at a point of the client's window, with the keys of `held` down.
    void click_at(int x_in_window, int y_in_window, const std::string& held = "") {
        auto origin = fakes::window_origin(x.name(), client->pid());
        ASSERT_TRUE(origin);
        std::vector<std::string> args{"mousemove", std::to_string(origin->x + x_in_window),
                                      std::to_string(origin->y + y_in_window)};
        if (!held.empty()) args.insert(args.end(), {"keydown", held});
        args.insert(args.end(), {"click", "1"});
        if (!held.empty()) args.insert(args.end(), {"keyup", held});
        ASSERT_TRUE(fakes::desktop_input(x.name(), args));
    }
    static std::vector<json> recorded() {
        std::vector<json> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }

    fakes::PrivateDisplay x{1280, 900};
    fakes::FakePlatform server;
    std::unique_ptr<fakes::ClientProcess> client;
    static inline fs::path record_;
};

// A page whose every click (anywhere: it fills the window) does `action` by script, or follows
// a link to `link` when no action is given. Without a query it first goes to `first_query`,
// when one is given.
std::string clicking_page(const std::string& action, const std::string& link, const std::string& first_query) {
    const std::string cover = "position:fixed;left:0;top:0;width:100%;height:100%;display:block";
    std::string body = link.empty() ? "<div id='go' style='" + cover + "'>go</div>"
                                    : "<a id='go' style='" + cover + "' href='" + link + "'>go</a>";
    std::string script = "(function () {";
    if (!first_query.empty())
        script += "if (!location.search) { location.replace('/dashboard?" + first_query + "'); return; }";
    if (!action.empty())
        script += "document.getElementById('go').addEventListener('click', function () { " + action + " });";
    script += std::string(kReady) + "})();";
    return "<!doctype html><html><head><meta charset='utf-8'><title>Dashboard</title></head><body style='margin:0'>" +
           body + "<script>" + script + "</script></body></html>";
}

TEST_F(PageActions, APageNavigationWhileThePlatformIsDownShowsTheOfflinePageAndComesBack) {
    struct Case {
        std::string name;
        std::string page_query;  // where the page stands when it is clicked
        std::string action;      // script run by the click; empty: the click follows `link`
        std::string link;
        std::string failed_query;  // the query of the address that fails and is come back to
        int login_status;          // what the restarted platform answers the start page's probe
    };
    const Case cases[] = {
        {"script", "", "location.href = '/dashboard?q=a%20b&via=script';", "", "q=a%20b&via=script", 200},
        {"link", "", "", "/dashboard?q=a%20b&via=link&x=%2F", "q=a%20b&via=link&x=%2F", 200},
        {"reload", "q=a%20b&via=reload", "location.reload();", "", "q=a%20b&via=reload", 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.clear_requests();
        // A reload fails at the page's own address, which is given a query first.
        server.set_page("/dashboard", clicking_page(c.action, c.link, c.page_query));
        ASSERT_NO_FATAL_FAILURE(start_client(server.url()));
        auto at = ready();
        ASSERT_TRUE(at) << client->output_text();
        EXPECT_EQ(at->param("at"), server.url() + "/dashboard" + (c.page_query.empty() ? "" : "?" + c.page_query));
        ASSERT_TRUE(eventually([&] { return fakes::count_screen_pixels(x.name(), kBrand) == 0; }))
            << "the platform's page is not on screen";

        server.stop();
        server.clear_requests();
        ASSERT_NO_FATAL_FAILURE(click_at(400, 300));
        const std::string failed = server.url() + "/dashboard?" + c.failed_query;
        EXPECT_TRUE(eventually([&] { return fakes::count_screen_pixels(x.name(), kBrand) > kOfflineButtonPixels; }))
            << "no offline page for " << failed << "\n" << client->output_text();
        fakes::keep_screenshot(x.name(), "offline-after-" + c.name);

        if (c.login_status != 200) server.set_fault("/login", {.status = c.login_status});
        ASSERT_TRUE(server.start());
        // The offline page asks the failed page's origin whether the platform is back, then
        // returns to exactly that address.
        auto back = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/ready"; }, 30s);
        ASSERT_TRUE(back) << client->output_text();
        EXPECT_EQ(back->param("at"), failed);
        auto log = server.requests();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front().path, "/login");
        bool returned = false;
        for (const auto& r : log) returned |= r.path == "/dashboard" && r.query == c.failed_query;
        EXPECT_TRUE(returned);
        EXPECT_TRUE(eventually([&] { return fakes::count_screen_pixels(x.name(), kBrand) == 0; }))
            << "the platform's page is not on screen";
        client->stop();
    }
}

// The pages of a platform at an address with a port (no platform domain, no localhost) have the
// commands of the run-time rule, and only the pages of that port do.
TEST_F(PageActions, APlatformAddressWithAPortGetsItsCommands) {
    fakes::FakePlatform other;
    ASSERT_TRUE(other.start());
    const std::string platform = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port());
    const std::string report = R"JS(
      async function callAll(calls) {
        const out = {};
        for (const [cmd, args] of calls) {
          try { out[cmd] = {ok: await window.weftlane.invoke(cmd, args)}; }
          catch (e) { out[cmd] = {error: String(e)}; }
        }
        await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
      }
    )JS";
    server.set_page("/dashboard", "<!doctype html><script>" + report +
                                      "callAll([['open_part', {path: '/dashboard/chat'}], ['notify', {title: 't', body: 'b'}],"
                                      " ['lf_info', {}], ['sync_info', {}], ['sync_set_key', {key: 'k'}], ['lf_put', {}]])"
                                      ".then(function () { location.href = '" + elsewhere + "/dashboard'; });</script>");
    other.set_page("/dashboard", "<!doctype html><script>" + report +
                                     "callAll([['open_part', {path: '/dashboard/day'}]]);</script>");
    ASSERT_NO_FATAL_FAILURE(start_client(platform));

    auto own = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/report"; }, 30s);
    ASSERT_TRUE(own) << client->output_text();
    json got = json::parse(own->body);
    EXPECT_EQ(got["open_part"], json({{"ok", nullptr}})) << got;
    ASSERT_TRUE(got["notify"].is_object());
    EXPECT_NE(got["notify"].value("error", ""), "Command notify not allowed by ACL") << got;
    for (std::string cmd : {"lf_info", "sync_info", "sync_set_key", "lf_put"})
        EXPECT_EQ(got[cmd], json({{"error", "Command " + cmd + " not allowed by ACL"}})) << got;
    // The admitted open_part made the chat window, which opens its page once the platform answers.
    EXPECT_TRUE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/dashboard/chat"; }, 30s));
    EXPECT_TRUE(client->wait_windows(2, 30s));

    auto theirs = other.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/report"; }, 30s);
    ASSERT_TRUE(theirs) << client->output_text();
    EXPECT_EQ(json::parse(theirs->body)["open_part"], json({{"error", "Command open_part not allowed by ACL"}}));
    EXPECT_FALSE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/dashboard/day"; }, 1s));
}

TEST_F(PageActions, NewWindowLinksOnAPlatformPageReachTheBrowserOrThePartsWindow) {
    auto block = [](int top) {
        return "style='position:fixed;left:0;top:" + std::to_string(top) + "px;width:600px;height:150px;display:block'";
    };
    server.set_page("/dashboard", "<!doctype html><html><body style='margin:0'>"
                                  "<a " + block(0) + " target='_blank' href='https://elsewhere.example/x?y=1'>foreign</a>"
                                  "<a " + block(200) + " href='https://plain.example/p?q=2'>plain</a>"
                                  "<a " + block(400) + " target='_blank' href='/dashboard/chat?from=main'>chat</a>"
                                  "<script>" + std::string(kReady) + "</script></body></html>");
    server.set_page("/dashboard/chat", "<!doctype html><script>fetch('/part?is=' + "
                                       "encodeURIComponent(window.__WEFTLANE_DESKTOP__.part));" + std::string(kReady) +
                                       "</script>");
    ASSERT_NO_FATAL_FAILURE(start_client(server.url()));
    ASSERT_TRUE(ready());
    server.clear_requests();

    ASSERT_NO_FATAL_FAILURE(click_at(300, 75));
    ASSERT_TRUE(eventually([] { return recorded().size() >= 1; }));
    ASSERT_NO_FATAL_FAILURE(click_at(300, 275, "ctrl"));
    ASSERT_TRUE(eventually([] { return recorded().size() >= 2; }));

    // Separate windows (the default): the dashboard page of another part goes to its window.
    ASSERT_NO_FATAL_FAILURE(click_at(300, 475));
    auto part = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/part"; }, 30s);
    ASSERT_TRUE(part) << client->output_text();
    EXPECT_EQ(part->param("is"), "chat");
    auto chat = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/dashboard/chat"; }, 1s);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->query, "from=main");
    EXPECT_TRUE(client->wait_windows(2, 10s));

    EXPECT_EQ(recorded(), (std::vector<json>{json::array({"https://elsewhere.example/x?y=1"}),
                                             json::array({"https://plain.example/p?q=2"})}));
    // The main window stayed on its page: nothing but the chat window's start asked for more.
    for (const auto& r : server.requests()) EXPECT_NE(r.path + "?" + r.query, "/dashboard?") << "main reloaded";
}

}  // namespace
