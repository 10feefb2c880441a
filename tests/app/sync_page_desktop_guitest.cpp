// The sync page in the real program, opened the way a user opens it: the panel by a left
// click on the tray icon, the settings by the tray's "Folder sync settings…" entry. A real
// sync pass against the fake platform fills the keep tree; a click on a box in the tree
// reaches the stored keep choices. Both views are shot in the light and the dark palette
// for a person to look at.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/real_client_desktop.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::eventually;

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr const char* kMarkupFlow = "Plans <img src=x onerror=alert(1)>";
// The warning colour of each palette: the "online only" tag of the flow kept online is
// framed in it, so it shows once the tree is drawn from the pass's places.
constexpr std::uint32_t kLightWarning = 0xB45309, kDarkWarning = 0xF59E0B;
// The state dot's colours (ok in each palette, syncing, offline, warning): the dot shows once
// the page has read the status.
constexpr std::uint32_t kDotColours[] = {0x15803D, 0x4ADE80, 0x2563EB, 0x9CA3AF, 0xD97706};
constexpr long kTagPixels = 60, kDotPixels = 50;
// Where the tree's boxes stand in the 620 x 700 settings window, measured on its layout.
constexpr int kTreeBoxX = 91, kTreeFirstRowY = 472, kTreeRowHeight = 32;  // the box of a place at depth 1

class SyncPageDesktop : public fakes::RealClientDesktop {
protected:
    SyncPageDesktop() : RealClientDesktop(kScreenWidth, kScreenHeight) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_desktop());
        api.with([](fakes::FakeSyncModel& m) {
            m.workspaces.push_back({.id = "w1", .name = "Team", .flows = {{.id = "f1", .name = kMarkupFlow, .pinned = true},
                                                                          {.id = "f2", .name = "Designs"}}});
            m.files.push_back({.id = "a", .workspace = "w1", .name = "Budget.txt", .content = "budget", .flows = {"f1"}});
            m.files.push_back({.id = "b", .workspace = "w1", .name = "Logo.svg", .content = "<svg/>", .flows = {"f2"}});
            m.files.push_back({.id = "c", .workspace = "w1", .name = "Notes.txt", .content = "notes"});
        });
        ASSERT_TRUE(server.start());
        fs::create_directories(appdata / "com.weftlane.desktop");
        if (const char* dir = std::getenv("WL_SCREENSHOT_DIR"); !dir || !*dir) {
            // The build folder outlives the test's own HOME.
            const char* build = std::getenv("WL_BUILD_DIR");
            shots = fs::path(build ? build : fs::temp_directory_path().string()) / "tests" / "sync-page-shots";
            fs::create_directories(shots);
            setenv("WL_SCREENSHOT_DIR", shots.c_str(), 1);
        }
    }

    // Each start begins from the key as the platform's pages hand it over, so that the first
    // cycle runs a pass, and one flow kept online only.
    void start(bool dark) {
        if (client) client->stop();
        auto c = fakes::signed_in_sync_config(api);
        c.flows["f2"] = wl::localstore::Keep::online;
        write_sync_json(c);
        // The desktop's dark preference as GTK hands it to the web views.
        ASSERT_NO_FATAL_FAILURE(start_client({"--background"}, {{"GTK_THEME", dark ? "Adwaita:dark" : "Adwaita"}}));
    }
    void click_entry(const std::string& label) {
        auto clicked = host->click_label(item, label);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    std::optional<fakes::WindowPlace> place() const { return fakes::window_place(x.name(), client->pid(), kSyncTitle); }
    void click_at(const fakes::WindowPlace& w, int x_in, int y_in, const char* button = "1") {
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", std::to_string(w.x + x_in), std::to_string(w.y + y_in)}));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"click", button}));
        std::this_thread::sleep_for(150ms);
    }
    nlohmann::json flows() const {
        std::ifstream in(sync_json());
        std::stringstream text;
        text << in.rdbuf();
        auto j = nlohmann::json::parse(text.str(), nullptr, false);
        return j.is_object() ? j.value("flows", nlohmann::json::object()) : nlohmann::json::object();
    }
    // Until the screen shows at least `count` pixels of this colour.
    bool shows(std::uint32_t rgb, long count) {
        return eventually([&] { return fakes::count_screen_pixels(x.name(), rgb) >= count; });
    }
    bool dot_shown() {
        return eventually([&] {
            long n = 0;
            for (auto c : kDotColours) n += fakes::count_screen_pixels(x.name(), c);
            return n >= kDotPixels;
        });
    }
    void open_panel() {
        ASSERT_TRUE(host->press(item, "Activate", kScreenWidth - 20, 10));
        ASSERT_TRUE(eventually([&] {
            auto p = place();
            return p && p->width == 380;
        })) << client->output_text();
    }

    fakes::FakeSyncApi api{server};
    fs::path shots;
};

TEST_F(SyncPageDesktop, BothViewsInBothPalettesAndATickInTheTreeStoresTheKeepChoice) {
    struct Palette {
        bool dark;
        std::string name;
        std::uint32_t warning;
    };
    // The dark palette is the one the page takes from the desktop's preference.
    for (const Palette& p : {Palette{false, "light", kLightWarning}, Palette{true, "dark", kDarkWarning}}) {
        SCOPED_TRACE(p.name);
        ASSERT_NO_FATAL_FAILURE(start(p.dark));
        ASSERT_NO_FATAL_FAILURE(click_entry("Folder sync settings\u2026"));
        std::optional<fakes::WindowPlace> settings;
        ASSERT_TRUE(eventually([&] { return (settings = place()).has_value(); })) << client->output_text();
        // The first cycle's pass reads the platform's state and publishes its places; the
        // page draws them at its next reading.
        ASSERT_TRUE(shows(p.warning, kTagPixels)) << client->output_text();
        fakes::keep_screenshot(x.name(), "sync-settings-" + p.name);

        if (!p.dark) {
            // The box of the flow kept online only, on the third line of the tree (the
            // workspace is unfolded, the pinned flow comes first): ticked, it is kept always.
            ASSERT_NO_FATAL_FAILURE(click_at(*settings, kTreeBoxX, kTreeFirstRowY + 2 * kTreeRowHeight));
            EXPECT_TRUE(eventually([&] { return flows().value("f2", "") == "always"; })) << flows().dump();
            EXPECT_FALSE(flows().contains("f1")) << flows().dump();
            fakes::keep_screenshot(x.name(), "sync-settings-light-ticked");
            // The wheel over the tree's heading brings the cards below the fold into view.
            for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(click_at(*settings, 300, 300, "5"));
            std::this_thread::sleep_for(500ms);
            fakes::keep_screenshot(x.name(), "sync-settings-light-end");
        }

        // Escape closes the settings; the tray's left click opens the panel.
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"key", "Escape"}));
        ASSERT_TRUE(eventually([&] { return !place(); })) << "the settings stay open";
        ASSERT_NO_FATAL_FAILURE(open_panel());
        ASSERT_TRUE(dot_shown());
        fakes::keep_screenshot(x.name(), "sync-panel-" + p.name);
    }
}

}  // namespace
