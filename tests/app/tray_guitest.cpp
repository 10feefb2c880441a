// The tray of the real program, on a bus of the test's own with a tray host standing in for
// the desktop's: the host sees the menu and the program's icon, a left click opens the sync
// panel in the corner of the screen, and every entry does its work, down to "Quit Weftlane".
#include <gtest/gtest.h>

#include "test_files.h"

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/real_client_desktop.h"
#include "fakes/recorder_handler.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/icons.h"
#include "app/parts.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::eventually;

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

class Tray : public fakes::RealClientDesktop {
protected:
    Tray() : RealClientDesktop(kScreenWidth, kScreenHeight) {}

    static void SetUpTestSuite() { record_ = fakes::install_recorder_handler({"inode/directory"}); }

    void SetUp() override {
        // One per test: the tests of this file share a HOME.
        appdata = fs::path(std::getenv("HOME")) / testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_NO_FATAL_FAILURE(start_desktop());
        ASSERT_TRUE(server.start());
        fs::remove(record_);
        fs::create_directories(appdata);
    }
    // The entry at a place in the menu, for the status line, whose text changes.
    void click_at(std::size_t index) {
        auto entries = host->layout(item);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_LT(index, entries->size());
        auto clicked = host->click(item, (*entries)[index].id);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    void click(const std::string& label) {
        auto clicked = host->click_label(item, label);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    std::optional<fakes::WindowPlace> place_of(const std::string& title) const {
        return fakes::window_place(x.name(), client->pid(), title);
    }
    bool page_seen(const std::string& path) const {
        return server.wait_for([&](const fakes::RecordedRequest& r) { return r.path == path; }, 30s).has_value();
    }
    nlohmann::json settings() const {
        std::ifstream in(appdata / "com.weftlane.desktop" / "settings.json");
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str(), nullptr, false);
    }
    int check_state(const std::string& label) {
        auto entries = host->layout(item);
        if (!entries) return -2;
        for (const auto& e : *entries)
            if (e.label == label) return e.toggle_state;
        return -2;
    }

    static fs::path record_;
};

fs::path Tray::record_;

TEST_F(Tray, TheHostSeesTheMenuAndTheIconAndALeftClickOpensThePanelInTheCorner) {
    ASSERT_NO_FATAL_FAILURE(start_client({"--background"}));

    struct Entry {
        std::string label, type;
        bool enabled;
        std::string toggle_type;
        int toggle_state;
    };
    const std::vector<Entry> expected{
        {"Weftlane apps\u2026", "", true, "", -1}, {"Weftlane", "", true, "", -1}, {"Messenger", "", true, "", -1},
        {"My day", "", true, "", -1},              {"Studio", "", true, "", -1},   {"", "separator", true, "", -1},
        {"Separate windows", "", true, "checkmark", 1}, {"", "separator", true, "", -1},
        {"Folder sync", "", false, "", -1},        {"Open the Weftlane folder", "", true, "", -1},
        {"Pause folder sync", "", true, "", -1},   {"Folder sync settings\u2026", "", true, "", -1},
        {"", "separator", true, "", -1},           {"Quit Weftlane", "", true, "", -1},
        {"", "separator", true, "", -1},           {"Version 0.10.7", "", false, "", -1},
    };
    auto layout = host->layout(item);
    ASSERT_TRUE(layout) << layout.error();
    ASSERT_EQ(layout->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& got = (*layout)[i];
        const auto& want = expected[i];
        SCOPED_TRACE(i);
        // The status line reads "Folder sync" until the sync engine's first cycle (3 s after
        // the start) publishes its status there; without a key that is the status below.
        if (want.label == "Folder sync" && got.label != want.label)
            EXPECT_EQ(got.label, "open Weftlane once to start the folder sync");
        else
            EXPECT_EQ(got.label, want.label);
        EXPECT_EQ(got.type, want.type);
        if (want.type.empty()) {
            EXPECT_EQ(got.enabled, want.enabled);
        }
        EXPECT_EQ(got.toggle_type, want.toggle_type);
        if (!want.toggle_type.empty()) {
            EXPECT_EQ(got.toggle_state, want.toggle_state);
        }
    }

    // The icon shows the program's own picture, sent as the host takes it: ARGB, big-endian.
    auto props = host->properties(item);
    ASSERT_TRUE(props) << props.error();
    EXPECT_EQ(props->id, "weftlane");
    EXPECT_EQ(props->title, "Weftlane");
    EXPECT_FALSE(props->item_is_menu);
    auto picture = wl::decode_picture(wl::part_table().front().icon);
    ASSERT_TRUE(picture);
    ASSERT_EQ(props->icon_width, picture->width);
    ASSERT_EQ(props->icon_height, picture->height);
    std::vector<std::uint8_t> argb;
    for (std::size_t i = 0; i < picture->rgba.size(); i += 4)
        argb.insert(argb.end(), {picture->rgba[i + 3], picture->rgba[i], picture->rgba[i + 1], picture->rgba[i + 2]});
    EXPECT_TRUE(props->icon_argb == argb) << "the icon is not the main part's picture";

    // A left click: the panel, 12 px in from the bottom-right corner of the screen, which
    // without docked bars is the work area.
    ASSERT_TRUE(host->press(item, "Activate", kScreenWidth - 20, 10));
    std::optional<fakes::WindowPlace> panel;
    ASSERT_TRUE(eventually([&] { return (panel = place_of(kSyncTitle)).has_value(); })) << client->output_text();
    EXPECT_EQ(panel->x, kScreenWidth - 380 - 12);
    EXPECT_EQ(panel->y, kScreenHeight - 520 - 12);
    EXPECT_EQ(panel->width, 380);
    EXPECT_EQ(panel->height, 520);
    EXPECT_EQ(fakes::window_icon_width(x.name(), client->pid(), kSyncTitle), 128) << "not the program's own icon";
    fakes::keep_screenshot(x.name(), "tray-sync-panel");

    // A second click while it is shown closes it; the next one makes a new one.
    ASSERT_TRUE(host->press(item, "Activate", kScreenWidth - 20, 10));
    ASSERT_TRUE(eventually([&] { return !place_of(kSyncTitle); })) << "the panel stays";
    ASSERT_TRUE(host->press(item, "Activate", kScreenWidth - 20, 10));
    ASSERT_TRUE(eventually([&] { return place_of(kSyncTitle).has_value(); })) << client->output_text();

    // The focus going to another window (here the launcher, from the menu) closes the panel.
    ASSERT_NO_FATAL_FAILURE(click("Weftlane apps\u2026"));
    ASSERT_TRUE(eventually([&] { return place_of("Weftlane apps").has_value(); })) << client->output_text();
    // Known by its title a moment before it is shown, when the search for visible windows
    // would still miss it.
    ASSERT_TRUE(eventually([&] {
        return fakes::desktop_input(x.name(), {"search", "--onlyvisible", "--name", "^Weftlane apps$", "windowfocus"});
    }));
    EXPECT_TRUE(eventually([&] { return !place_of(kSyncTitle); })) << "the panel outlives its focus";

    // The other buttons and a right click never open it.
    ASSERT_TRUE(host->press(item, "SecondaryActivate", kScreenWidth - 20, 10));
    ASSERT_TRUE(host->press(item, "ContextMenu", kScreenWidth - 20, 10));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(place_of(kSyncTitle));

    // The window-mode switch turns separate windows off and on again, its check following.
    ASSERT_NO_FATAL_FAILURE(click("Separate windows"));
    EXPECT_TRUE(eventually([&] { return settings().value("separate_windows", true) == false; }));
    EXPECT_EQ(check_state("Separate windows"), 0);
    ASSERT_NO_FATAL_FAILURE(click("Separate windows"));
    EXPECT_TRUE(eventually([&] { return settings().value("separate_windows", false) == true; }));
    EXPECT_EQ(check_state("Separate windows"), 1);
}

TEST_F(Tray, EachEntryDoesItsWorkAndQuitEndsTheProgramKeepingTheSession) {
    ASSERT_NO_FATAL_FAILURE(start_client({"--background"}));

    // The settings window: the sync page at its size, centred, with the main part's picture.
    ASSERT_NO_FATAL_FAILURE(click("Folder sync settings\u2026"));
    std::optional<fakes::WindowPlace> settings_window;
    ASSERT_TRUE(eventually([&] { return (settings_window = place_of(kSyncTitle)).has_value(); }));
    EXPECT_EQ(settings_window->width, 620);
    EXPECT_EQ(settings_window->height, 700);
    EXPECT_EQ(settings_window->x, (kScreenWidth - 620) / 2);
    EXPECT_EQ(settings_window->y, (kScreenHeight - 700) / 2);
    EXPECT_EQ(fakes::window_icon_width(x.name(), client->pid(), kSyncTitle), 128);
    fakes::keep_screenshot(x.name(), "tray-sync-settings");

    // Each part window carries its part's picture (day and main are drawn at 128 pixels,
    // Messenger and Studio at 256).
    struct Part {
        std::string entry, page, title;
        int icon_width;
    };
    const Part parts[] = {{"Messenger", "/dashboard/chat", "Messenger \u00b7 Weftlane", 256},
                          {"My day", "/dashboard/day", "My day \u00b7 Weftlane", 128},
                          {"Studio", "/dashboard/studio", "Weftlane Studio", 256},
                          {"Weftlane", "/dashboard", "Weftlane", 128}};
    for (const auto& p : parts) {
        SCOPED_TRACE(p.entry);
        server.clear_requests();
        ASSERT_NO_FATAL_FAILURE(click(p.entry));
        EXPECT_TRUE(page_seen(p.page)) << client->output_text();
        EXPECT_TRUE(eventually([&] { return place_of(p.title).has_value(); }));
        EXPECT_EQ(fakes::window_icon_width(x.name(), client->pid(), p.title), p.icon_width);
    }
    const nlohmann::json session{"chat", "day", "studio", "main"};
    EXPECT_TRUE(eventually([&] { return settings().value("session", nlohmann::json()) == session; }))
        << settings().dump();

    // The sync folder is made (with its parents) and handed to the desktop's file manager.
    const fs::path folder = fs::path(std::getenv("HOME")) / "Weftlane";
    fs::remove_all(folder);
    ASSERT_NO_FATAL_FAILURE(click("Open the Weftlane folder"));
    std::string opened;
    EXPECT_TRUE(eventually([&] {
        opened = wl::test_support::whole_lines(record_);
        return opened.find(folder.string()) != std::string::npos;
    })) << opened << client->output_text();
    EXPECT_TRUE(fs::is_directory(folder));

    // Entries without work of their own (the status line, the version) and pausing leave the
    // program running.
    ASSERT_NO_FATAL_FAILURE(click_at(8));  // the status line
    for (const char* label : {"Version 0.10.7", "Pause folder sync"}) ASSERT_NO_FATAL_FAILURE(click(label));
    EXPECT_TRUE(client->running()) << client->output_text();

    // Quit ends the program with 0; the windows it closes on the way out stay in the session.
    ASSERT_NO_FATAL_FAILURE(click("Quit Weftlane"));
    ASSERT_TRUE(eventually([&] { return !client->running(); })) << "the program is still running";
    const int status = client->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << client->output_text();
    EXPECT_EQ(settings().value("session", nlohmann::json()), session);
}

}  // namespace
