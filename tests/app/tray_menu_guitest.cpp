// The tray's pause entry inside a real application: it reads whether the sync is paused and
// asks the page command's own body for the opposite, as a page's call would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/slots.h"
#include "app/tray.h"
#include "commands/context.h"
#include "sync/sync.h"

namespace {

TEST(TrayMenu, PauseAsksTheSyncBodyForTheOppositeOfWhatItRead) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto app = fw::Builder().build();
    ASSERT_TRUE(app) << app.error();
    const auto home = std::filesystem::path(std::getenv("HOME"));
    (*app)->manage<wl::sync::Sync>(wl::sync::SyncPaths{home / "sync.json", home});
    auto sync = (*app)->state<wl::sync::Sync>();
    sync->config.ensure_loaded();  // so that what the test sets is not read over later
    wl::slots::attach_commands(**app);
    auto* ctx = wl::slots::command_context();
    ASSERT_NE(ctx, nullptr);

    std::vector<bool> asked;
    ctx->bodies.sync_pause = [&](wl::commands::AppHandle, wl::commands::StateRef<wl::sync::Sync> s, bool on) {
        EXPECT_EQ(s, sync);
        // The entry let go of the configuration before the body takes it.
        if (!s->config.config.broken()) {
            EXPECT_TRUE(s->config.config.try_with([](wl::sync::Config&) {}));
        }
        asked.push_back(on);
        return fw::Reply::of_json(nullptr);
    };
    auto separate = fw::MenuItem::check("separate", "Separate windows", true, true);

    struct Case {
        std::optional<bool> paused;  // none: the configuration's lock is broken
        bool asked_for;
    };
    const Case cases[] = {{false, true}, {true, false}, {std::nullopt, true}};
    for (const auto& c : cases) {
        asked.clear();
        if (c.paused) {
            ASSERT_TRUE(sync->config.config.with([&](wl::sync::Config& cfg) { cfg.paused = *c.paused; }));
        } else {
            sync->config.config.mark_broken();
        }
        wl::on_tray_menu(**app, separate, "sync_pause");
        EXPECT_EQ(asked, std::vector<bool>{c.asked_for}) << (c.paused ? (*c.paused ? "paused" : "running") : "broken");
    }

    // Entries that do nothing, and ids the menu does not have, change nothing.
    for (const char* id : {"sync_line", "version", "Quit", ""}) wl::on_tray_menu(**app, separate, id);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(separate.checked());
    wl::slots::release_commands();
}

}  // namespace
