#pragma once
// An application's sync state and store on a folder of the test's own, for files on demand
// over the real cloud files layer.
#include "cloudfiles/wrapper.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/hash.h"
#include "localstore/store_fixture.h"
#include "platform/cloud_files.h"
#include "sync/ondemand.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace wl::test {

struct OnDemandApp {
    TempDir tmp;
    sync::SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path()};
    fs::path root = tmp.path() / "Weftlane";
    fw::StateRegistry app;
    std::shared_ptr<sync::Sync> sync;
    std::shared_ptr<localfiles::Local> local;
    sync::KickChannel channel;
    sync::KickReceiver kicks{channel.queue};
    const sync::Provider provider{"1.2.3", "/opt/weftlane/weftlane-desktop"};

    explicit OnDemandApp(std::string key = "sync-key") {
        // Registrations outlive a test; each starts with none.
        for (const auto& r : platform::cf::registered_sync_roots()) (void)platform::cf::unregister_sync_root(r.id);
        sync::Config c;
        c.device_id = "dev1";
        c.folder = root.string();
        c.key = std::move(key);
        sync::save_sync_config(paths, c);
        app.manage<sync::Sync>(paths);
        sync = app.state<sync::Sync>();
        // As the application wires it: beneath the filter whenever that is mounted.
        app.manage<localfiles::Local>(localfiles::RootSource([s = sync.get()] { return sync::sync_root(s->config); }),
                                      localfiles::FolderReach(&platform::cf::backing_path));
        local = app.state<localfiles::Local>();
        (void)sync->kick.with([&](std::optional<sync::KickSender>& k) { k.emplace(channel.queue); });
    }
    ~OnDemandApp() { cloudfiles::disconnect_sync_root(); }

    int kicked() {
        int n = 0;
        while (kicks.wait_until(std::chrono::steady_clock::now()) == sync::KickReceiver::Woken::kick) ++n;
        return n;
    }
    sync::Config on_disk() const { return sync::parse_sync_config(slurp(*paths.config_file)).value(); }
    sync::Config in_memory() const { return sync->config.config.with([](sync::Config& c) { return c; }).value(); }

    // An entry whose file holds `content`, recorded as synced.
    void add_entry(const std::string& id, const std::string& rel, std::string_view content,
                   localstore::Keep keep = localstore::Keep::opened) {
        auto r = local->with_store([&](localstore::LocalStore& s) -> std::expected<int, std::string> {
            synced_file(s, id, rel, content, keep);
            if (auto saved = localstore::save_manifest(s); !saved) return std::unexpected(saved.error());
            return 0;
        });
        ASSERT_TRUE(r) << r.error();
    }
    // An online-only entry with its placeholder, as the pass records one.
    void add_online_entry(const std::string& id, const std::string& rel, std::uint64_t size) {
        auto r = local->with_store([&](localstore::LocalStore& s) -> std::expected<int, std::string> {
            auto e = entry(id, rel, "", size, 1'700'000'000, localstore::Keep::online);
            s.manifest.entries[id] = e;
            if (!s.hooks) return std::unexpected("no hooks");
            if (auto made = s.hooks->create_placeholder_at(s.root, rel, id, size, 1'700'000'000); !made)
                return std::unexpected(made.error());
            if (auto saved = localstore::save_manifest(s); !saved) return std::unexpected(saved.error());
            return 0;
        });
        ASSERT_TRUE(r) << r.error();
    }
    localstore::Keep keep_of(const std::string& id) {
        return local->with_store([&](localstore::LocalStore& s) -> std::expected<localstore::Keep, std::string> {
                        return s.manifest.entries.at(id).keep;
                    }).value();
    }
};

// Polls until the condition holds or the time is up (the fills run on threads of their own).
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace wl::test
