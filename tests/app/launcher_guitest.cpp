// The launcher against the real program: a plain start with the start-up setting "ask" shows
// it; choosing two parts on its page with real clicks opens them and stores the choice, and a
// later plain start opens them without the launcher.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using fakes::eventually;

// The launcher mark and the main card's tile are drawn in the launcher's primary colour.
constexpr std::uint32_t kPrimary = 0x1D5FD8;

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.started()) << x.error();
        ASSERT_TRUE(server.start());
        fs::remove_all(appdata);
        fs::create_directories(appdata);
    }
    void TearDown() override {
        if (client) client->stop();
    }

    void start_plain() {
        if (client) client->stop();
        client = std::make_unique<fakes::ClientProcess>(
            x.name(), std::vector<std::pair<std::string, std::string>>{{"WEFTLANE_URL", server.url()}, {"APPDATA", appdata.string()}},
            std::vector<std::string>{});
        ASSERT_TRUE(client->started());
        ASSERT_TRUE(client->wait_windows(1, 30s)) << client->output_text();
    }
    bool window_named(const std::string& title) const {
        return fakes::desktop_input(x.name(), {"search", "--onlyvisible", "--name", "^" + title + "$"});
    }
    void click_at(int x_in_window, int y_in_window) {
        auto origin = fakes::window_origin(x.name(), client->pid());
        ASSERT_TRUE(origin);
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", std::to_string(origin->x + x_in_window),
                                                    std::to_string(origin->y + y_in_window), "click", "1"}));
        std::this_thread::sleep_for(150ms);
    }
    nlohmann::json settings() const {
        std::ifstream in(appdata / "com.weftlane.desktop" / "settings.json");
        if (!in) return nullptr;
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str(), nullptr, false);
    }
    bool part_page_seen(const std::string& path) const {
        return server
            .wait_for([&](const fakes::RecordedRequest& r) { return r.path == path; }, 30s)
            .has_value();
    }

    fakes::PrivateDisplay x{1280, 900};
    fakes::FakePlatform server;
    std::unique_ptr<fakes::ClientProcess> client;
    fs::path appdata = fs::path(testing::TempDir()) / "launcher-appdata";
};

TEST_F(Launcher, APlainStartAsksAndThePageOpensTheChosenPartsAndRemembersThem) {
    ASSERT_NO_FATAL_FAILURE(start_plain());
    ASSERT_TRUE(eventually([&] { return window_named("Weftlane apps"); })) << client->output_text();
    ASSERT_TRUE(eventually([&] { return fakes::count_screen_pixels(x.name(), kPrimary) > 500; }))
        << "the launcher page is not drawn";
    fakes::keep_screenshot(x.name(), "launcher-start");

    // The page's layout at its 760 x 640 size: cards in two columns under the heading, the
    // remember row under them and "Open selected" at the right of the footer.
    ASSERT_NO_FATAL_FAILURE(click_at(556, 220));   // Messenger
    ASSERT_NO_FATAL_FAILURE(click_at(556, 400));   // Studio
    ASSERT_NO_FATAL_FAILURE(click_at(46, 508));    // Remember my selection
    ASSERT_NO_FATAL_FAILURE(click_at(637, 598));   // Open selected (2)

    EXPECT_TRUE(part_page_seen("/dashboard/chat")) << client->output_text();
    EXPECT_TRUE(part_page_seen("/dashboard/studio")) << client->output_text();
    EXPECT_TRUE(eventually([&] { return !window_named("Weftlane apps"); })) << "the launcher stays open";
    auto s = settings();
    ASSERT_TRUE(s.is_object()) << s.dump();
    EXPECT_EQ(s.value("startup", ""), "selected");
    EXPECT_EQ(s.value("selected", nlohmann::json::array()), (nlohmann::json{"chat", "studio"}));

    // The next plain start opens both parts at once, without the launcher.
    client->stop();
    server.clear_requests();
    ASSERT_NO_FATAL_FAILURE(start_plain());
    EXPECT_TRUE(part_page_seen("/dashboard/chat")) << client->output_text();
    EXPECT_TRUE(part_page_seen("/dashboard/studio")) << client->output_text();
    EXPECT_FALSE(window_named("Weftlane apps"));
}

}  // namespace
