// The first window's start page against a platform on loopback: it probes /login and hands
// the window to the platform page once anything answers; with the platform gone it says so
// after two misses and goes on by itself when the platform is back. A platform on plain http
// away from "localhost" is reached from the secure local page too.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/first_windows.h"
#include "fakes/fake_platform.h"
#include "framework/app.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// What the page of the window "main" shows, reported through the page bridge on request.
struct View {
    std::string body_class, heading, paragraph, href;
};

class StartPage {
public:
    explicit StartPage(const std::string& platform) {
        setenv("WEFTLANE_URL", platform.c_str(), 1);
        wl::Context ctx = wl::build_context();
        fw::Builder b;
        b.app_info(ctx.name, ctx.version, ctx.identifier)
            .scheme(ctx.scheme)
            .page_api(ctx.page_api)
            .asset_resolver(ctx.assets)
            // The probe below is the test's own command; every page may send it.
            .access_check([](std::string_view, const fw::Caller&) { return true; })
            .dispatcher([this](fw::Invocation& inv) {
                if (inv.command != "test_view") return false;
                const auto& j = std::get<fw::Json>(inv.body);
                std::lock_guard lock(mu_);
                view_ = View{j.value("cls", ""), j.value("h", ""), j.value("p", ""), j.value("href", "")};
                changed_.notify_all();
                inv.responder.json(nullptr);
                return true;
            })
            .setup([](fw::App& app) {
                wl::open_first_windows(app, {"weftlane-desktop", "--open", "main"});
                return std::expected<void, std::string>{};
            });
        auto app = b.build();
        if (!app) {
            error_ = app.error();
            return;
        }
        app_ = std::move(*app);
    }
    ~StartPage() { unsetenv("WEFTLANE_URL"); }

    const std::string& error() const { return error_; }

    // Runs the loop on this thread while `drive` runs on another; ends when drive returns.
    void run(const std::function<void()>& drive) {
        std::thread driver([&] {
            drive();
            app_->exit(0);
        });
        app_->run();
        driver.join();
    }

    // The page's view, asked for until `match` holds or the time is up.
    // With `painted`, the report waits for the next two frames, so the view is on screen.
    // A given `report` script sends its own fields to 'test_view' instead.
    std::optional<View> wait_view(const std::function<bool(const View&)>& match, std::chrono::seconds limit,
                                  bool painted = false, std::string report = {}) {
        if (report.empty())
            report =
                "window.weftlane && window.weftlane.invoke('test_view', {cls: document.body ? "
                "document.body.className : '', h: (document.querySelector('h1') || {}).textContent || '', "
                "p: (document.querySelector('p') || {}).textContent || '', href: location.href})";
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            app_->eval("main", painted ? "requestAnimationFrame(() => requestAnimationFrame(() => " + report + "))"
                                       : report);
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, 200ms);
            if (view_ && match(*view_)) return view_;
        }
        std::lock_guard lock(mu_);
        return view_;
    }

private:
    std::string error_;
    std::unique_ptr<fw::App> app_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<View> view_;
};

void screenshot(const std::string& file) {
    const char* argv[] = {"import", "-window", "root", file.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "import", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) waitpid(pid, nullptr, 0);
}

TEST(StartPage, QueryTargetOnlyWhenItIsAnAdmittedWebAddress) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Nothing listens on port 1, so the page stays the start page while it is asked.
    StartPage page("http://localhost:1");
    ASSERT_EQ(page.error(), "");
    const std::pair<const char*, bool> cases[] = {
        {"javascript:alert(1)", false}, {"data:text/html,x", false}, {"file:///etc/passwd", false},
        {"weftlane://localhost/index.html", false}, {"https://evil.example/", false},
        {"https://evilweftlane.com/", false}, {"ftp://weftlane.com/", false}, {"not an address", false},
        {"https://app.weftlane.com/dashboard", true}, {"https://docs.weftlane.com/x", true},
        {"http://weftlane.com/", true}, {"http://localhost:5000/x", true},
        {"https://accounts.google.com/o", true},
    };
    std::string list = "[";
    for (const auto& [text, admitted] : cases) list += nlohmann::json(text).dump() + ",";
    list.back() = ']';
    const std::string report =
        "window.weftlane && window.__weftlaneAdmittedTarget && window.weftlane.invoke('test_view', {h: 'targets', "
        "p: JSON.stringify(" + list + ".map(t => window.__weftlaneAdmittedTarget(t, 'app.weftlane.com')))})";
    std::optional<View> seen;
    page.run([&] { seen = page.wait_view([](const View& v) { return v.heading == "targets"; }, 20s, false, report); });
    ASSERT_TRUE(seen && seen->heading == "targets");
    auto answers = nlohmann::json::parse(seen->paragraph);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], cases[i].second) << cases[i].first;
}

TEST(StartPage, AnyAnswerOpensThePlatformPage) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The fake platform on localhost, and a bare server on another loopback address that
    // is not "localhost": the local page is secure, the platform here plain http.
    fakes::FakePlatform fake;
    ASSERT_TRUE(fake.start());
    fake.set_fault("/login", {.status = 500});
    httplib::Server other;
    std::mutex seen_mu;
    std::vector<std::string> seen;
    other.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seen_mu);
            seen.push_back(req.path);
        }
        res.status = req.path == "/login" ? 404 : 200;
        res.set_content("<!doctype html><title>other</title><h1>Dashboard</h1>", "text/html");
    });
    int other_port = other.bind_to_any_port("127.0.0.2");
    ASSERT_GT(other_port, 0);
    std::thread other_thread([&] { other.listen_after_bind(); });

    const std::string other_url = "http://127.0.0.2:" + std::to_string(other_port);
    for (const std::string& platform : {fake.url(), other_url}) {
        SCOPED_TRACE(platform);
        StartPage page(platform);
        ASSERT_EQ(page.error(), "");
        std::optional<View> v;
        page.run([&] { v = page.wait_view([&](const View& x) { return x.href == platform + "/dashboard"; }, 30s); });
        ASSERT_TRUE(v);
        EXPECT_EQ(v->href, platform + "/dashboard");
    }
    EXPECT_TRUE(fake.wait_for([](auto& r) { return r.path == "/login"; }, 0s));
    EXPECT_TRUE(fake.wait_for([](auto& r) { return r.path == "/dashboard"; }, 0s));
    {
        std::lock_guard lock(seen_mu);
        EXPECT_EQ(seen, (std::vector<std::string>{"/login", "/dashboard"}));
    }
    other.stop();
    other_thread.join();
}

TEST(StartPage, OfflineAfterTwoMissesThenBackByItself) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    fakes::FakePlatform fake;
    ASSERT_TRUE(fake.start());
    // A stop that comes before the server's loop has begun would not end it: let it answer once.
    ASSERT_TRUE(httplib::Client("127.0.0.1", fake.port()).Get("/login"));
    fake.stop();
    StartPage page(fake.url());
    ASSERT_EQ(page.error(), "");
    std::optional<View> connecting, offline, back;
    page.run([&] {
        connecting = page.wait_view([](const View& v) { return v.body_class == "on"; }, 30s);
        offline = page.wait_view([](const View& v) { return v.body_class == "off"; }, 30s);
        if (const char* dir = std::getenv("WL_SCREENSHOT_DIR")) {
            page.wait_view([](const View& v) { return v.body_class == "off"; }, 30s, true);
            screenshot(std::string(dir) + "/wl-offline.png");
        }
        if (!fake.start()) return;
        back = page.wait_view([&](const View& v) { return v.href == fake.url() + "/dashboard"; }, 30s);
    });
    ASSERT_TRUE(connecting && offline && back);
    EXPECT_EQ(connecting->heading, "Opening Weftlane\u2026");
    EXPECT_EQ(offline->body_class, "off");
    EXPECT_EQ(offline->heading, "No connection to Weftlane");
    EXPECT_EQ(offline->paragraph, "Weftlane opens by itself as soon as the connection is back.");
    EXPECT_EQ(back->href, fake.url() + "/dashboard");
    EXPECT_TRUE(fake.wait_for([](auto& r) { return r.path == "/login"; }, 0s));
}

}  // namespace
