// The sync commands from a local page of the set-up client, through the real channel:
// pausing shows on the tray (as the desktop's tray host reads it) and reaches the page as
// the event "wl-sync"; sync_info reads the same status. The sync thread's delays are
// shortened; everything else is the client's own.
#include "background_client.h"

#include "framework/gui_support.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

struct Tray {
    fakes::FakeTrayHost& host;
    std::string item;
    std::string tooltip() {
        auto p = host.properties(item);
        return p ? p->tooltip_title : "?";
    }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        if (auto l = host.layout(item))
            for (const auto& e : *l) out.push_back(e.label);
        return out;
    }
    bool shows(const std::string& tip, const std::string& line, const std::string& pause) {
        return fakes::pump_until([&] {
            auto l = labels();
            return tooltip() == tip && std::find(l.begin(), l.end(), line) != l.end() &&
                   std::find(l.begin(), l.end(), pause) != l.end();
        });
    }
};

using SyncFromAPage = wl::test::BackgroundClient;

TEST_F(SyncFromAPage, PauseShowsOnTheTrayAndInThePage) {
    auto& t = wl::sync::default_timings();
    t.first = 30ms;
    t.settle = 30ms;
    auto app = start_client();
    ASSERT_TRUE(app) << app.error();

    ASSERT_TRUE(host->wait_for_items(1));
    Tray tray{*host, host->registered().at(0)};
    auto page = fwtest::open_loaded(**app, "syncpanel", "launcher.html");
    ASSERT_TRUE(page) << page.error();
    auto& w = **page;
    // Until the latest event the page received carries this state.
    auto received = [&](const std::string& state) {
        return fwtest::pump_until([&] {
            auto got = fwtest::call_js(w, "return window.got.length ? window.got[window.got.length - 1].state : '';");
            return got && *got == state;
        });
    };

    // The page pauses the sync; the cycle its kick starts publishes "paused".
    auto info = fwtest::call_js(w, R"(
        window.got = [];
        await weftlane.listen('wl-sync', (e) => window.got.push(e.payload));
        await weftlane.invoke('sync_pause', {on: true});
        return await weftlane.invoke('sync_info');)");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["paused"], true);
    EXPECT_EQ((*info)["has_key"], false);
    ASSERT_TRUE(received("paused"));
    EXPECT_TRUE(tray.shows("Weftlane \u00B7 folder sync paused", "folder sync paused", "Resume folder sync"))
        << tray.tooltip();
    auto keys = fwtest::call_js(w, "return Object.keys(window.got[window.got.length - 1]).join(',');");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, "state,last_ok,last_error,sent,fetched,waiting,problems,recent,places");
    info = fwtest::call_js(w, "return await weftlane.invoke('sync_info');");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["status"]["state"], "paused");

    // Resumed: without a key the sync asks for one.
    info = fwtest::call_js(w, "await weftlane.invoke('sync_pause', {on: false});"
                              "return await weftlane.invoke('sync_info');");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["paused"], false);
    EXPECT_TRUE(tray.shows("Weftlane \u00B7 open Weftlane once to start the folder sync",
                           "open Weftlane once to start the folder sync", "Pause folder sync"))
        << tray.tooltip();
    EXPECT_TRUE(received("needs_key"));

    end_client(*app);
}

}  // namespace
