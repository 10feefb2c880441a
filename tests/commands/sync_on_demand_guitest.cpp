// Files on demand switched from a local page of the set-up client: the store's file becomes
// a placeholder filled by its entry's id, and a plain file with the same content again.
// With files on demand on in sync.json, the client's setup starts it by itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fakes/fake_platform.h"
#include "fakes/fake_tray_host.h"

#include "app/context.h"
#include "app/run.h"
#include "app/setup.h"
#include "app/slots.h"
#include "cloudfiles/wrapper.h"
#include "framework/gui_support.h"
#include "framework/tray.h"
#include "localstore/hash.h"
#include "localstore/store.h"
#include "sync/config.h"
#include "sync/sync.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(OnDemandFromAPage, SwitchesTheStoresFilesBetweenPlainAndPlaceholder) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto bus = fakes::TrayBus::start();
    ASSERT_TRUE(bus) << bus.error();
    auto host = fakes::FakeTrayHost::start((*bus)->address());
    ASSERT_TRUE(host) << host.error();
    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    setenv("WEFTLANE_URL", server.url().c_str(), 1);

    // Last run left files on demand on, and one synced file in the folder.
    const auto paths = wl::sync::default_sync_paths();
    const fs::path root = *paths.profile / "Weftlane";
    wl::sync::Config config;
    config.device_id = "dev1";
    config.on_demand = true;
    wl::sync::save_sync_config(paths, config);
    const std::string content = "the report";
    {
        auto store = wl::localstore::open_store(root);
        ASSERT_TRUE(store) << store.error();
        std::ofstream(root / "report.txt", std::ios::binary) << content;
        auto st = wl::localstore::file_stat(root / "report.txt").value();
        wl::localstore::Entry e;
        e.id = "f-1";
        e.rel = "report.txt";
        e.version = "v1";
        e.sha = wl::localstore::sha256_hex(content);
        e.size = st.size;
        e.mtime = st.mtime;
        store->manifest.entries["f-1"] = e;
        ASSERT_TRUE(wl::localstore::save_manifest(*store));
    }

    auto& options = wl::setup_options();
    options.tray_bus = (*bus)->address();
    options.prewarm_delay = 0ms;
    const char* argv[] = {"weftlane-desktop", "--background"};
    wl::set_arguments(2, const_cast<char**>(argv));
    auto builder = wl::configured_builder(wl::build_context());
    auto app = builder.build();
    ASSERT_TRUE(app) << app.error();
    wl::slots::attach_commands(**app);
    ASSERT_TRUE(wl::slots::setup_app(**app));

    const fs::path file = root / "report.txt";
    EXPECT_TRUE(wl::cloudfiles::sync_root_connected());
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(file).placeholder);
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(file), "f-1");

    auto page = fwtest::open_loaded(**app, "syncpanel", "launcher.html");
    ASSERT_TRUE(page) << page.error();
    auto& w = **page;
    auto switched = fwtest::call_js(w, "return await weftlane.invoke('sync_set_on_demand', {on: false});");
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(*switched, nullptr);
    EXPECT_FALSE(wl::cloudfiles::placeholder_state(file).placeholder);
    EXPECT_EQ(wl::localstore::sha256_file(file).value_or(""), wl::localstore::sha256_hex(content));
    EXPECT_FALSE(wl::cloudfiles::sync_root_connected());
    auto info = fwtest::call_js(w, "return await weftlane.invoke('sync_info');");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["on_demand"], false);

    switched = fwtest::call_js(w, "return await weftlane.invoke('sync_set_on_demand', {on: true});");
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(file).placeholder);
    EXPECT_TRUE(wl::sync::parse_sync_config(
                    [&] {
                        std::ifstream in(*paths.config_file);
                        return std::string(std::istreambuf_iterator<char>(in), {});
                    }())
                    .value()
                    .on_demand);
    auto refused = fwtest::call_js(w, "try { await weftlane.invoke('sync_set_on_demand', {}); return 'resolved'; }"
                                      " catch (e) { return String(e); }");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_NE(*refused, "resolved");

    (void)fwtest::call_js(w, "return await weftlane.invoke('sync_set_on_demand', {on: false});");
    wl::slots::release_commands();
    if (auto icon = fw::find_tray("weftlane")) icon->remove();
    app->reset();
    unsetenv("WEFTLANE_URL");
}

}  // namespace
