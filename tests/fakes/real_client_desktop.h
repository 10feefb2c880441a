#pragma once
// The real client program on a desktop of the test's own, as a user meets it: a display, a
// tray bus with the fake host watching on it, and the fake platform. A fixture derives from it,
// starts what it needs in its SetUp and the client in its tests:
//
//   class Tray : public fakes::RealClientDesktop {
//       void SetUp() override {
//           ASSERT_NO_FATAL_FAILURE(start_desktop());
//           ASSERT_TRUE(server.start());
//       }
//   };
//   TEST_F(Tray, ...) { ASSERT_NO_FATAL_FAILURE(start_client({"--background"})); ... }
//
// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "fakes/fake_tray_host.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localstore/manifest.h"
#include "sync/config.h"

namespace fakes {

// The sync settings as the platform's pages hand the key over: the fake platform's user, on
// the device "d1".
inline wl::sync::Config signed_in_sync_config(const FakeSyncApi& api) {
    const auto model = api.model();
    wl::sync::Config c;
    c.key = model.key;
    c.user_id = model.user_id;
    c.device_id = "d1";
    return c;
}

// Those of a client with files on demand on over `folder`, the flow "f1" kept online only.
inline wl::sync::Config on_demand_sync_config(const FakeSyncApi& api, const std::filesystem::path& folder) {
    auto c = signed_in_sync_config(api);
    c.folder = folder.string();
    c.on_demand = true;
    c.flows["f1"] = wl::localstore::Keep::online;
    return c;
}

class RealClientDesktop : public ::testing::Test {
protected:
    // The title of the client's sync panel and of its sync settings.
    static constexpr const char* kSyncTitle = "Weftlane folder sync";

    RealClientDesktop() = default;
    RealClientDesktop(int width, int height) : x(width, height) {}

    void TearDown() override {
        if (client) client->stop();
    }

    // The display and the tray desktop, through ASSERT_NO_FATAL_FAILURE.
    void start_desktop() {
        ASSERT_TRUE(x.started()) << x.error();
        auto desktop = TrayDesktop::start();
        ASSERT_TRUE(desktop) << desktop.error();
        bus = std::move(desktop->bus);
        host = std::move(desktop->host);
    }

    // What the client's environment adds to the test's: the fake platform, the settings in
    // `appdata` and the tray bus.
    std::vector<std::pair<std::string, std::string>> client_env() const {
        return {{"WEFTLANE_URL", server.url()}, {"APPDATA", appdata.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
    }

    // The client in client_env() with the variables of `env` added, through
    // ASSERT_NO_FATAL_FAILURE. Each start registers a tray item of its own, which `item` then
    // names.
    void start_client(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto all = client_env();
        all.insert(all.end(), env.begin(), env.end());
        client = std::make_unique<ClientProcess>(x.name(), all, args);
        ASSERT_TRUE(client->started());
        ASSERT_TRUE(host->wait_for_items(++starts)) << client->output_text();
        item = host->registered().back();
    }

    // Quits as a user quits, from the tray's menu, so that what the client holds (a filter
    // over the folder) goes with it; a client that does not end is killed.
    void quit_from_tray() {
        if (client && client->running()) {
            (void)host->click_label(item, "Quit Weftlane");
            (void)eventually([&] { return !client->running(); }, std::chrono::seconds(20));
        }
        client.reset();
    }

    std::filesystem::path sync_json() const { return appdata / "com.weftlane.desktop" / "sync.json"; }
    void write_sync_json(const wl::sync::Config& c) const { std::ofstream(sync_json()) << wl::sync::write_sync_config(c); }

    PrivateDisplay x;
    std::unique_ptr<TrayBus> bus;
    std::unique_ptr<FakeTrayHost> host;
    FakePlatform server;
    std::filesystem::path appdata = std::filesystem::path(std::getenv("HOME")) / "appdata";
    std::unique_ptr<ClientProcess> client;
    std::string item;
    std::size_t starts = 0;
};

}  // namespace fakes
