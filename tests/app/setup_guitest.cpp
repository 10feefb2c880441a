// Setup inside a real application: its states and steps in their order, the tray, the first
// windows by the command line, the assistant key's fallback, and the settings file, which gets
// nothing but the part shortcuts' mark.
#include "test_files.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/run.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/slots.h"
#include "app/tray.h"
#include "framework/global_shortcuts.h"
#include "framework/main_thread.h"
#include "framework/tray.h"

namespace {

using wl::test_support::read_file;

TEST(Setup, StepsStatesTrayAndFirstWindows) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const std::vector<std::string> order{
        "settings",  "SettingsState", "update::Pending", "NotifySeen", "NearbyState", "localfiles::Local",
        "sync::Sync", "share::Pending", "capture::Shot", "Pins",      "keys",        "prewarm",
        "access rule", "tray",        "TrayMenu",        "tray icon",  "first windows"};
    struct Case {
        std::vector<std::string> args;
        bool assistant_held;  // another program holds ctrl+alt+g
        std::vector<std::string> windows;
        std::string assistant;
    };
    const Case cases[] = {
        {{"weftlane-desktop", "--open", "main"}, false, {"main"}, "ctrl+alt+g"},
        // A plain start with the default "ask" shows the launcher.
        {{"weftlane-desktop"}, false, {"launcher"}, "ctrl+alt+g"},
        {{"weftlane-desktop", "--background", "--open", "chat"}, true, {}, "ctrl+alt+j"},
        // A token too short to be one: no start-up window, and no sign-in window either.
        {{"weftlane-desktop", "--browser-signin", "t"}, false, {}, "ctrl+alt+g"},
        // Without its path the option counts as absent.
        {{"weftlane-desktop", "--open", "main", "--sync-keep", "keep"}, false, {"main"}, "ctrl+alt+g"},
    };
    auto settings_file = wl::settings_path();
    ASSERT_TRUE(settings_file);
    std::filesystem::create_directories(settings_file->parent_path());
    const std::string broken = "{\"separate_windows\": fals";
    std::ofstream(*settings_file, std::ios::binary) << broken;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::ofstream(*settings_file, std::ios::binary | std::ios::trunc) << broken;
        std::vector<const char*> argv;
        for (auto& a : c.args) argv.push_back(a.c_str());
        wl::set_arguments(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));

        // Another program's grab: a second connection to the same display.
        GdkDisplay* other = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
        ASSERT_NE(other, nullptr);
        std::optional<fw::GlobalShortcuts> holder;
        holder.emplace([](const std::string&, fw::ShortcutState) {}, other);
        if (c.assistant_held) {
            ASSERT_TRUE(holder->register_shortcut("ctrl+alt+g"));
        }

        std::vector<std::string> trace;
        bool prewarmed_on_main = false;
        std::expected<void, std::string> result;
        fw::App* running = nullptr;
        auto& options = wl::setup_options();
        options.trace = &trace;
        options.prewarm_delay = std::chrono::milliseconds(0);
        options.prewarm_capture_window = [&] {
            prewarmed_on_main = fw::is_main_thread();
            running->exit(0);
        };
        auto builder = wl::configured_builder(wl::build_context());
        builder.setup([&](fw::App& app) {
            running = &app;
            result = wl::slots::setup_app(app);
            if (!result) app.exit(1);
            return std::expected<void, std::string>{};
        });
        auto app = builder.build();
        ASSERT_TRUE(app) << app.error();
        wl::slots::attach_commands(**app);
        testing::internal::CaptureStderr();
        EXPECT_EQ((*app)->run(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << result.error();

        EXPECT_EQ(trace, order);
        EXPECT_TRUE(prewarmed_on_main);
        EXPECT_EQ(err.find("is taken"), std::string::npos) << err;
        EXPECT_EQ(err.find("are taken"), std::string::npos) << err;
        auto* keys = wl::slots::shortcuts();
        ASSERT_NE(keys, nullptr);
        EXPECT_TRUE(keys->is_registered(c.assistant));
        EXPECT_TRUE(keys->is_registered("ctrl+shift+q"));
        EXPECT_EQ((*app)->window_labels(), c.windows);

        // The page commands reach this application's windows and settings.
        fw::Reply reply;
        fw::Invocation inv;
        inv.command = "launcher_state";
        inv.caller.app = app->get();
        inv.responder = fw::Responder([&](fw::Reply r) { reply = std::move(r); });
        ASSERT_TRUE(wl::slots::invoke_handler(inv));
        ASSERT_EQ(reply.kind, fw::Reply::Kind::json) << reply.error;

        auto settings = (*app)->state<wl::SettingsState>();
        ASSERT_TRUE(settings);
        // Setup itself writes only the part shortcuts' mark, over the unreadable file, which
        // counted as the defaults; only an opened part window records itself in the session,
        // and the launcher is none.
        auto expected = wl::startup_defaults();
        expected.shortcuts = "0.10.7";
        if (c.windows.empty() || c.windows.front() == "launcher") {
            settings->with([&](const wl::Settings& s) { EXPECT_EQ(s, expected); });
            EXPECT_EQ(wl::load_settings(read_file(*settings_file)), expected);
        } else {
            expected.session = c.windows;
            settings->with([&](const wl::Settings& s) { EXPECT_EQ(s, expected); });
        }

        auto menu = (*app)->state<wl::TrayMenu>();
        ASSERT_TRUE(menu);
        auto entries = menu->menu.entries();
        ASSERT_EQ(entries.size(), 16u);
        EXPECT_EQ(entries.front().text(), "Weftlane apps\u2026");
        EXPECT_TRUE(entries[6].is_check() && entries[6].checked());
        EXPECT_EQ(entries.back().text(), "Version 0.10.7");
        EXPECT_FALSE(entries.back().enabled());
        auto tray = fw::find_tray("weftlane");
        ASSERT_TRUE(tray);
        tray->remove();

        wl::slots::release_commands();
        app->reset();
        holder.reset();
        gdk_display_close(other);
    }
    wl::setup_options().trace = nullptr;
}

}  // namespace
