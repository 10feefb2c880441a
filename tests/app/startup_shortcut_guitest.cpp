// The start-at-sign-in choice made on a page: the page's set_startup goes through the
// application's own channel and hooks, and the sign-in shortcut appears and goes at once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/run.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/slots.h"
#include "fakes/xvfb.h"
#include "framework/main_thread.h"
#include "framework/tray.h"
#include "platform/desktop_file_validate.h"
#include "platform/shell_link.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Until `done` holds, asking the page of "main" to run `script` every 200 ms; the first
// calls may come before the page has its bridge.
bool drive_until(fw::App& app, const std::string& script, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        fw::run_on_main_thread([&app, script] { app.eval("main", script); });
        std::this_thread::sleep_for(200ms);
        if (done()) return true;
    }
    return false;
}

std::string set_startup(bool autostart) {
    return std::string("window.weftlane && window.weftlane.invoke('set_startup', {startup: 'ask', selected: [], "
                       "autostart: ") +
           (autostart ? "true" : "false") + "})";
}

TEST(StartupShortcut, APageTurnsStartAtSignInOnAndOff) {
    // Setup grabs the global keys: on a display of its own it meets no other test's grab.
    // Left running to the end, since GDK keeps the display open until then.
    auto* x = new fakes::PrivateDisplay();
    ASSERT_TRUE(x->started()) << x->error();
    setenv("DISPLAY", x->name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Nothing answers there: the first window keeps the local start page.
    setenv("WEFTLANE_URL", "http://localhost:9", 1);
    auto settings_file = wl::settings_path();
    ASSERT_TRUE(settings_file);
    fs::create_directories(settings_file->parent_path());
    auto s = wl::startup_defaults();
    s.sync_background = false;
    ASSERT_TRUE(wl::write_settings_file(*settings_file, s));
    const fs::path startup = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Weftlane.desktop";

    const char* argv[] = {"weftlane-desktop", "--open", "main"};
    wl::set_arguments(3, const_cast<char**>(argv));
    auto builder = wl::configured_builder(wl::build_context());
    std::expected<void, std::string> result;
    builder.setup([&](fw::App& app) {
        result = wl::slots::setup_app(app);
        if (!result) app.exit(1);
        return std::expected<void, std::string>{};
    });
    auto app = builder.build();
    ASSERT_TRUE(app) << app.error();
    wl::slots::attach_commands(**app);

    std::vector<std::string> args_on;
    bool on = false, off = false;
    std::thread driver([&] {
        on = drive_until(**app, set_startup(true), [&] {
                 auto link = platform::load_shell_link(startup);
                 if (link) args_on = link->arguments;
                 return link.has_value();
             });
        off = on && drive_until(**app, set_startup(false), [&] { return !fs::exists(startup); });
        fw::run_on_main_thread([&] { (*app)->exit(0); });
    });
    EXPECT_EQ((*app)->run(), 0);
    driver.join();
    ASSERT_TRUE(result) << result.error();

    // Both settings were off at start, so only the page's choice made it.
    EXPECT_TRUE(on);
    EXPECT_EQ(args_on, std::vector<std::string>{"--startup"});
    EXPECT_TRUE(off);
    (*app)->state<wl::SettingsState>()->with([](const wl::Settings& v) { EXPECT_FALSE(v.autostart); });

    if (auto tray = fw::find_tray("weftlane")) tray->remove();
    wl::slots::release_commands();
    app->reset();
    unsetenv("WEFTLANE_URL");
}

}  // namespace
