// Files on demand switched from a local page of the set-up client: the store's file becomes
// a placeholder filled by its entry's id, and a plain file with the same content again.
// With files on demand on in sync.json, the client's setup starts it by itself.
#include "background_client.h"

#include "cloudfiles/wrapper.h"
#include "framework/gui_support.h"
#include "localstore/hash.h"
#include "localstore/store.h"
#include "sync/config.h"
#include "sync/sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;

namespace {

using OnDemandFromAPage = wl::test::BackgroundClient;

TEST_F(OnDemandFromAPage, SwitchesTheStoresFilesBetweenPlainAndPlaceholder) {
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

    auto app = start_client();
    ASSERT_TRUE(app) << app.error();

    const fs::path file = root / "report.txt";
    EXPECT_TRUE(wl::cloudfiles::sync_root_connected());
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(file).placeholder);
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(file), "f-1");

    auto page = fwtest::open_loaded(**app, "syncpanel", "launcher.html");
    ASSERT_TRUE(page) << page.error();
    auto& w = **page;
    // Each switch rewrites the folder's files and saves the record and the settings, each
    // flushed to the disk: on a disk busy with other work that takes more than a page's
    // usual wait.
    constexpr auto kSwitchLimit = std::chrono::seconds(90);
    auto switched =
        fwtest::call_js(w, "return await weftlane.invoke('sync_set_on_demand', {on: false});", kSwitchLimit);
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(*switched, nullptr);
    EXPECT_FALSE(wl::cloudfiles::placeholder_state(file).placeholder);
    EXPECT_EQ(wl::localstore::sha256_file(file).value_or(""), wl::localstore::sha256_hex(content));
    EXPECT_FALSE(wl::cloudfiles::sync_root_connected());
    auto info = fwtest::call_js(w, "return await weftlane.invoke('sync_info');");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["on_demand"], false);

    switched = fwtest::call_js(w, "return await weftlane.invoke('sync_set_on_demand', {on: true});", kSwitchLimit);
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

    (void)fwtest::call_js(w, "return await weftlane.invoke('sync_set_on_demand', {on: false});", kSwitchLimit);
    end_client(*app);
}

}  // namespace
