// The texts of the launcher's start-up settings and of the sync settings as the set-up client
// shows them: they speak of this desktop (signing in, this computer, the file manager) and of
// no other system's. Both windows are opened as the program opens them. (The real program's
// windows are shot for a person to look at by the launcher and sync page desktop tests.)
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fakes/xvfb.h"
#include "in_process_client.h"

#include "app/launcher_window.h"
#include "app/sync_windows.h"
#include "framework/gui_support.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class DesktopTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Setup grabs the global keys: on a display of its own it meets no other test's grab.
        // Left running to the end, since GDK keeps the display open until then.
        display_ = new fakes::PrivateDisplay(1024, 768);
        ASSERT_TRUE(display_->started()) << display_->error();
        setenv("DISPLAY", display_->name().c_str(), 1);
        // No pass runs: the settings show the folder as the set-up client has it.
        ASSERT_NO_FATAL_FAILURE(client_.start());
    }
    static void TearDownTestSuite() { client_.stop(); }

    // The window of that label once its page has loaded and drawn its state.
    std::shared_ptr<fw::Window> loaded(const std::string& label, const std::string& ready) {
        std::shared_ptr<fw::Window> w;
        fwtest::pump_until([&] {
            w = client_.app->window(label);
            if (!w) return false;
            auto r = fwtest::call_js(*w, "return " + ready + ";", 1s);
            return r && *r == true;
        });
        return w;
    }
    // Until the page's expression gives `want`; the last value otherwise, for the message.
    static ::testing::AssertionResult gives(fw::Window& w, const std::string& body, const json& want) {
        json last;
        const bool ok = fwtest::pump_until([&] {
            auto r = fwtest::call_js(w, body);
            if (r) last = *r;
            return r && *r == want;
        });
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "page gives " << last.dump() << ", not " << want.dump();
    }
    // What of a page's visible text names another system's desktop.
    static constexpr const char* kOtherDesktop =
        "return (document.body.innerText.match(/\\bWindows\\b|\\bPCs?\\b|\\bExplorer\\b|\\bStart [Mm]enu\\b/g) || []);";

    static inline fakes::PrivateDisplay* display_ = nullptr;
    static inline wl::test::InProcessClient client_;
};

TEST_F(DesktopTexts, TheLaunchersStartupSettingsSpeakOfSigningIn) {
    wl::show_launcher(*client_.app);
    auto w = loaded("launcher", "document.querySelectorAll('#grid .card').length > 0");
    ASSERT_TRUE(w) << "the launcher did not load";
    ASSERT_TRUE(fwtest::call_js(*w, "document.getElementById('toggle').click(); return true;"));
    ASSERT_TRUE(gives(*w, "return getComputedStyle(document.getElementById('settings')).display !== 'none';", true));
    EXPECT_TRUE(gives(*w, "return document.getElementById('autostart').parentElement.textContent;", "Start when I sign in"));
    EXPECT_TRUE(gives(*w, kOtherDesktop, json::array()));
    w->close();
}

TEST_F(DesktopTexts, TheSyncSettingsSpeakOfThisComputerAndTheFileManager) {
    wl::show_sync_settings(*client_.app);
    auto w = loaded("syncsettings", "document.getElementById('state').textContent.trim() !== ''");
    ASSERT_TRUE(w) << "the sync settings did not load";
    // The on-demand card shows where the system offers files on demand; its text is there
    // either way.
    const json want = {
        "Space on this computer",
        "Choose what is kept on this computer",
        "Tick a workspace, flow or item to keep its files on this computer and up to date. Everything else comes when "
        "you open it. The \u22ef beside a line has \u201cOnline only\u201d.",
        "Every file in Weftlane then shows in the folder, and the files not kept on this computer take no space "
        "(\u2601) until you open one. The file manager shows \u2601, \u2713 and \u25cf on each file and offers its own "
        "commands \u201cAlways keep on this device\u201d and \u201cFree up space\u201d.",
    };
    EXPECT_TRUE(gives(*w,
                      "return ['#spaceCard h3', '#keepCard h3', '#keepCard p', '#odCard p'].map((s) => "
                      "document.querySelector(s).textContent);",
                      want));
    EXPECT_TRUE(gives(*w, "return document.getElementById('keepUsed').textContent.startsWith('On this computer: ');", true));
    EXPECT_TRUE(gives(*w, kOtherDesktop, json::array()));
    w->close();
}

}  // namespace
