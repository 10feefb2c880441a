// Part windows against a stand-in platform: which window a page opens in, where links go,
// the offline page and its return, the second launch, and the session kept in settings.json.
#include "app/first_windows.h"
#include "app/part_windows.h"
#include "app/platform_url.h"
#include "app/session.h"
#include "app/settings.h"
#include "config/access.h"
#include "config/assets.h"
#include "fakes/fake_platform.h"
#include "fakes/recorder_handler.h"
#include "framework/gui_support.h"
#include "framework/main_thread.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tests of this file wait up to 20 s by default.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    return fwtest::pump_until(pred, limit);
}

class PartWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The desktop's https handler is a recorder, so the system browser is observable.
        record_ = fakes::install_recorder_handler({"x-scheme-handler/https"});
        server_ = new fakes::FakePlatform;
        ASSERT_TRUE(server_->start());
        setenv("WEFTLANE_URL", server_->url().c_str(), 1);
    }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        fw::set_main_thread();
        if (!server_->running()) {
            ASSERT_TRUE(server_->start());
        }
        fs::remove(record_);
        fs::remove(*wl::settings_path());
        access_ = std::make_unique<wl::config::AccessTable>(wl::platform_url().serialize());
        fw::Builder b;
        b.scheme("weftlane").page_api("weftlane").data_dir(fs::path(std::getenv("WL_TEST_ROOT")) / "web")
            .access_check(access_->check_function())
            .asset_resolver([](std::string_view path) -> std::optional<fw::Asset> {
                auto a = wl::config::resolve_asset(path);
                return fw::Asset{fw::Bytes(a.bytes.begin(), a.bytes.end()), std::string(a.content_type)};
            });
        auto built = b.build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        wl::Settings s = wl::startup_defaults();
        s.separate_windows = true;
        app->manage<wl::SettingsState>(s);
    }
    void TearDown() override { app.reset(); }

    std::string url_of(const std::string& label) const {
        auto w = app->window(label);
        return w ? w->webview().url() : "";
    }
    // The window shows the platform page (its start page has handed over).
    bool shows(const std::string& label, const std::string& path) {
        return pump_until([&] { return url_of(label) == server_->url() + path; });
    }
    void run_in(const std::string& label, const std::string& script) { app->window(label)->webview().eval(script); }
    static std::string click(const std::string& href, const std::string& target = "") {
        return "var a = document.createElement('a'); a.href = '" + href + "'; " +
               (target.empty() ? "" : "a.target = '" + target + "'; ") + "document.body.appendChild(a); a.click();";
    }
    static std::vector<std::string> session_on_disk() {
        std::ifstream in(*wl::settings_path());
        std::stringstream text;
        text << in.rdbuf();
        auto s = wl::load_settings(text.str());
        return s ? s->session : std::vector<std::string>{"<no settings.json: " + s.error() + ">"};
    }
    static std::vector<nlohmann::json> recorded(size_t n) {
        std::vector<nlohmann::json> lines;
        pump_until([&] {
            lines.clear();
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
            return lines.size() >= n;
        }, 10s);
        return lines;
    }

    static inline fakes::FakePlatform* server_ = nullptr;
    static inline fs::path record_;
    std::unique_ptr<wl::config::AccessTable> access_;
    std::unique_ptr<fw::App> app;
};

TEST_F(PartWindows, PagesOpenInTheirPartsWindowsAndForeignLinksInTheBrowser) {
    wl::open_path(*app, "/dashboard/chat");
    ASSERT_TRUE(shows("chat", "/dashboard/chat")) << url_of("chat");
    EXPECT_EQ(app->window("chat")->title(), "Messenger · Weftlane");

    // Another part's page goes to that part's window; this one stays where it was.
    run_in("chat", click("/dashboard/day?x=1#frag"));
    ASSERT_TRUE(shows("day", "/dashboard/day?x=1")) << url_of("day");
    EXPECT_EQ(url_of("chat"), server_->url() + "/dashboard/chat");

    // A foreign address goes to the desktop's https handler, the window keeps its page.
    run_in("chat", click("https://elsewhere.example/a?b=c"));
    auto lines = recorded(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], nlohmann::json::array({"https://elsewhere.example/a?b=c"})) << lines[0].dump();
    EXPECT_EQ(url_of("chat"), server_->url() + "/dashboard/chat");

    EXPECT_EQ(session_on_disk(), (std::vector<std::string>{"chat", "day"}));
}

TEST_F(PartWindows, AnAllowedNewWindowRequestOpensAPopupOfItsOwn) {
    wl::open_path(*app, "/dashboard/studio");
    ASSERT_TRUE(shows("studio", "/dashboard/studio"));
    // Not a dashboard page, so it is not handed to a part window: the page gets its popup.
    run_in("studio", click("/login?popup=1", "_blank"));
    ASSERT_TRUE(pump_until([&] { return url_of("studio:popup-1") == server_->url() + "/login?popup=1"; }))
        << url_of("studio:popup-1");
    EXPECT_EQ(url_of("studio"), server_->url() + "/dashboard/studio");
    // A dashboard page asked for as a new window goes to its part's window instead.
    run_in("studio", click("/dashboard/chat", "_blank"));
    ASSERT_TRUE(shows("chat", "/dashboard/chat"));
    EXPECT_FALSE(app->window("studio:popup-2"));
}

TEST_F(PartWindows, ALostPlatformSendsTheWindowToTheOfflinePageAndItComesBack) {
    wl::open_path(*app, "/dashboard/studio?q=a b");
    const std::string page = server_->url() + "/dashboard/studio?q=a%20b";
    ASSERT_TRUE(pump_until([&] { return url_of("studio") == page; })) << url_of("studio");
    server_->stop();
    app->window("studio")->webview().navigate(page);
    const std::string offline = "weftlane://localhost/index.html?offline=1&to=" +
                                std::string("http%3A%2F%2Flocalhost%3A") + std::to_string(server_->port()) +
                                "%2Fdashboard%2Fstudio%3Fq%3Da%2520b";
    ASSERT_TRUE(pump_until([&] { return url_of("studio") == offline; })) << url_of("studio");
    ASSERT_TRUE(server_->start());
    // The page probes on its own timer and whenever the browser says it is online again.
    run_in("studio", "window.dispatchEvent(new Event('online'));");
    EXPECT_TRUE(pump_until([&] { return url_of("studio") == page; })) << url_of("studio");
}

// A platform that takes the connection and drops it without an answer is as unreachable as
// one that refuses it.
TEST_F(PartWindows, ADroppedConnectionLeadsToTheOfflinePageToo) {
    wl::open_path(*app, "/dashboard/studio");
    ASSERT_TRUE(shows("studio", "/dashboard/studio"));
    server_->set_fault("/dashboard/dropped", {.drop = true});
    server_->clear_requests();
    run_in("studio", "location.href = '/dashboard/dropped?x=1';");
    // Each drop sends the window to the offline page, whose probe finds the platform there and
    // goes back to the page, which drops again: probes and the page, over and over.
    auto count = [&](const std::string& path) {
        return std::ranges::count_if(server_->requests(), [&](const auto& r) { return r.path == path; });
    };
    EXPECT_TRUE(pump_until([&] { return count("/login") >= 2 && count("/dashboard/dropped") >= 2; }))
        << count("/login") << " probes";
    server_->clear_faults();
}

// Only a lost connection leads to the offline page; any other failure shows no error page of
// the web view's own either, but an empty page at the failed address.
TEST_F(PartWindows, AFailureOtherThanALostConnectionLeavesAnEmptyPage) {
    wl::open_path(*app, "/dashboard/studio");
    ASSERT_TRUE(shows("studio", "/dashboard/studio"));
    // The platform speaks plain http, so the handshake of an https load fails.
    const std::string tls = "https://localhost:" + std::to_string(server_->port()) + "/dashboard/studio?x=1";
    run_in("studio", "location.href = '" + tls + "';");
    ASSERT_TRUE(pump_until([&] { return url_of("studio") == tls; })) << url_of("studio");
    // Asked again until the empty document is there; one question at a time.
    auto html = std::make_shared<std::string>();
    auto pending = std::make_shared<bool>(false);
    const std::string empty = "<head></head><body></body>";
    EXPECT_TRUE(pump_until([&] {
        if (*html == empty) return true;
        if (!*pending) {
            *pending = true;
            app->window("studio")->webview().eval("document.documentElement.innerHTML",
                                                  [html, pending](const fw::ScriptResult& r) {
                                                      *html = r && r->is_string() ? r->get<std::string>() : "?";
                                                      *pending = false;
                                                  });
        }
        return false;
    })) << *html;
    EXPECT_EQ(url_of("studio"), tls);
}

TEST_F(PartWindows, ASecondLaunchOpensWhatTheFirstMatchingRuleAsksFor) {
    wl::on_second_launch(*app, {"/", {"/usr/bin/weftlane-desktop", "--background", "--open", "chat"}});
    wl::on_second_launch(*app, {"/", {"/usr/bin/weftlane-desktop", "--open", "day"}});
    ASSERT_TRUE(shows("day", "/dashboard/day"));
    EXPECT_EQ(app->window("day")->title(), "My day · Weftlane");
    EXPECT_FALSE(app->window("chat"));
    // The first start with "--open main" makes the main window at the dashboard.
    wl::open_first_windows(*app, {"/usr/bin/weftlane-desktop", "--open", "main"});
    EXPECT_TRUE(shows("main", "/dashboard"));
}

TEST_F(PartWindows, StartUpWindowsAndTheWindowModeSwitch) {
    (void)app->state<wl::SettingsState>()->with([](wl::Settings& s) {
        s.startup = "selected";
        s.selected = {"chat", "launcher", "studio"};
    });
    wl::open_first_windows(*app, {"/usr/bin/weftlane-desktop"});
    ASSERT_TRUE(shows("chat", "/dashboard/chat"));
    ASSERT_TRUE(shows("studio", "/dashboard/studio"));

    // One window: every window goes, the main window comes back at the dashboard, and pages
    // of other parts now open in it.
    wl::apply_separate_windows(*app, false);
    ASSERT_TRUE(shows("main", "/dashboard"));
    EXPECT_FALSE(app->window("chat"));
    EXPECT_FALSE(app->window("studio"));
    wl::open_path(*app, "/dashboard/chat");
    ASSERT_TRUE(shows("main", "/dashboard/chat"));
    EXPECT_FALSE(app->window("chat"));

    // Back to separate windows: the chat page is not the main part's, so the dashboard.
    wl::apply_separate_windows(*app, true);
    ASSERT_TRUE(pump_until([&] { return !app->window("main") || url_of("main") != server_->url() + "/dashboard/chat"; }));
    ASSERT_TRUE(shows("main", "/dashboard"));
    EXPECT_EQ(session_on_disk(), (std::vector<std::string>{"chat", "studio", "main"}));
}

// Last in this file: the quit flag stays set for the rest of the process.
TEST_F(PartWindows, TheSessionFollowsTheOpenPartsUntilTheUserQuits) {
    wl::open_path(*app, "/");
    wl::open_path(*app, "/dashboard/chat");
    wl::open_path(*app, "/dashboard/documents/abc");
    ASSERT_TRUE(shows("chat", "/dashboard/chat"));
    ASSERT_TRUE(shows("doc-abc", "/dashboard/documents/abc"));
    EXPECT_EQ(session_on_disk(), (std::vector<std::string>{"main", "chat", "studio"}));

    // Closing the main window only hides it; the document window was the studio's last one.
    app->window("main")->close();
    app->window("doc-abc")->close();
    ASSERT_TRUE(pump_until([&] { return !app->window("doc-abc"); }));
    ASSERT_TRUE(app->window("main"));
    EXPECT_FALSE(app->window("main")->is_visible());
    EXPECT_EQ(session_on_disk(), (std::vector<std::string>{"chat"}));

    // Showing a part again brings its window forward and lists it once.
    wl::show_part(*app, "main");
    wl::show_part(*app, "main");
    EXPECT_TRUE(app->window("main")->is_visible());
    EXPECT_EQ(session_on_disk(), (std::vector<std::string>{"chat", "main"}));

    wl::set_quitting();
    app->window("chat")->close();
    ASSERT_TRUE(pump_until([&] { return !app->window("chat"); }));
    EXPECT_EQ(session_on_disk(), (std::vector<std::string>{"chat", "main"}));
}

}  // namespace
