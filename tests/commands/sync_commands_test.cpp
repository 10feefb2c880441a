// The sync commands through the dispatcher, on a real sync state and store in a folder of
// the test's own: what they save, what they answer, and when they wake the sync.
#include "commands/local_files.h"
#include "commands/sync.h"

#include "harness.h"
#include "localfiles/local_fixture.h"
#include "localstore/store_fixture.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace wl;
using wl::commands::testing::Harness;
using wl::test::RecordingOpener;
namespace fs = std::filesystem;

namespace {

struct SyncCommands {
    wl::test::TempDir tmp;
    sync::SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path()};
    fs::path root = tmp.path() / "Synced";
    Harness h{false};
    std::shared_ptr<sync::Sync> state;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    sync::KickChannel channel;
    sync::KickReceiver kicks{channel.queue};
    std::optional<commands::LauncherSettings> settings = commands::LauncherSettings{};

    SyncCommands() {
        sync::Config c;
        c.device_id = "dev1";
        c.folder = root.string();
        sync::save_sync_config(paths, c);
        h.registry.manage<sync::Sync>(paths);
        state = h.registry.state<sync::Sync>();
        h.registry.manage<localfiles::Local>(localfiles::RootSource([s = state.get()] { return sync::sync_root(s->config); }));
        commands::register_stand_in_states(h.registry);
        commands::wire_local_files(h.ctx.bodies, opener);
        commands::wire_sync(h.ctx, opener);
        h.ctx.hooks.read_settings = [this] { return settings; };
        (void)state->kick.with([&](std::optional<sync::KickSender>& k) { k.emplace(channel.queue); });
    }
    int kicked() {
        int n = 0;
        while (kicks.wait_until(std::chrono::steady_clock::now()) == sync::KickReceiver::Woken::kick) ++n;
        return n;
    }
    sync::Config on_disk() { return sync::parse_sync_config(wl::test::slurp(*paths.config_file)).value(); }
    void add_entry(const std::string& id, const std::string& rel, const std::string& org, const std::string& flow,
                   const std::string& item) {
        wl::test::write(root / rel, id);
        auto r = h.registry.state<localfiles::Local>()->with_store([&](localstore::LocalStore& s) -> std::expected<int, std::string> {
            auto st = localstore::file_stat(root / rel).value();
            localstore::Entry e;
            e.id = id;
            e.rel = rel;
            e.version = "v1";
            e.sha = localstore::sha256_hex(id);
            e.size = st.size;
            e.mtime = st.mtime;
            e.org = org;
            e.flow = flow;
            e.item = item;
            s.manifest.entries[id] = e;
            if (auto saved = localstore::save_manifest(s); !saved) return std::unexpected(saved.error());
            return 0;
        });
        ASSERT_TRUE(r) << r.error();
    }
};

}  // namespace

TEST(SyncCommandsTest, SetKeyAcceptsOnlyThePlatformsKeys) {
    SyncCommands f;
    const std::string at_most = "wlk_" + std::string(196, 'k');
    struct Case {
        std::string key;
        bool ok;
    };
    const Case cases[] = {
        {"wlk", false}, {"wlk_", true}, {"abcd_xyz", false}, {"WLK_abc", false}, {at_most, true}, {at_most + "k", false},
    };
    for (const auto& c : cases) {
        nlohmann::json args = {{"key", c.key}, {"userId", "u1"}};
        const auto before = f.on_disk();
        EXPECT_EQ(f.h.call("sync_set_key", fw::RequestBody(fw::Json(args))), c.ok ? "json:null" : "error:bad key") << c.key;
        EXPECT_EQ(f.kicked(), c.ok ? 1 : 0) << c.key;
        if (c.ok) EXPECT_EQ(f.on_disk().key, c.key);
        else EXPECT_EQ(f.on_disk(), before) << c.key;
    }

    // Another person's key drops the keep choices; the same person's keeps them.
    (void)f.state->config.config.with([&](sync::Config& c) { c.flows["ws:1"] = localstore::Keep::always; });
    EXPECT_EQ(f.h.call("sync_set_key", R"({"key":"wlk_2","userId":"u1"})"), "json:null");
    EXPECT_EQ(f.on_disk().flows.size(), 1u);
    EXPECT_EQ(f.h.call("sync_set_key", R"({"key":"wlk_3","userId":"u2"})"), "json:null");
    EXPECT_TRUE(f.on_disk().flows.empty());
    EXPECT_EQ(f.on_disk().user_id, "u2");
    EXPECT_EQ(f.on_disk().device_id, "dev1");
}

TEST(SyncCommandsTest, InfoTellsWhetherThereIsAKeyButNeverTheKey) {
    SyncCommands f;
    EXPECT_EQ(f.h.call("sync_set_key", R"({"key":"wlk_secret","userId":"u1"})"), "json:null");
    struct Case {
        const char* computer;  // nullptr: not set
        const char* host;
        std::string name;
    };
    const Case cases[] = {
        {"DESK-12", "other", "DESK-12 (Linux)"},
        {nullptr, "box", "box (Linux)"},
        {nullptr, nullptr, "Linux"},
        {"", "box", "Linux"},  // set but empty: the host name is not asked
    };
    for (const auto& c : cases) {
        c.computer ? setenv("COMPUTERNAME", c.computer, 1) : unsetenv("COMPUTERNAME");
        c.host ? setenv("HOSTNAME", c.host, 1) : unsetenv("HOSTNAME");
        const std::string reply = f.h.call("sync_info", "{}");
        ASSERT_TRUE(reply.starts_with("json:")) << reply;
        EXPECT_EQ(reply.find("secret"), std::string::npos) << reply;
        auto j = fw::Json::parse(reply.substr(5));
        EXPECT_EQ(j["device_name"], c.name);
    }
    unsetenv("COMPUTERNAME");
    unsetenv("HOSTNAME");
    f.settings->sync_background = false;
    auto j = fw::Json::parse(f.h.call("sync_info", "{}").substr(5));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "has_key", "user_id", "paused", "background",
                                              "root", "used", "limit", "status", "on_demand", "on_demand_supported"}));
    EXPECT_EQ(j["device_id"], "dev1");
    EXPECT_EQ(j["has_key"], true);
    EXPECT_EQ(j["user_id"], "u1");
    EXPECT_EQ(j["background"], false);
    EXPECT_EQ(j["root"], f.root.string());
    EXPECT_EQ(j["limit"], 10737418240ull);
    EXPECT_EQ(j["status"]["state"], "needs_key");
    EXPECT_FALSE(j["status"].contains("current"));
    EXPECT_EQ(j["on_demand_supported"], true);
    // Unreadable settings count as the default; a store that cannot open is the command's error.
    f.settings.reset();
    EXPECT_EQ(fw::Json::parse(f.h.call("sync_info", "{}").substr(5))["background"], true);
    EXPECT_EQ(f.kicked(), 1);  // the key's; reading wakes nothing
}

TEST(SyncCommandsTest, PauseAndNowSaveAndWake) {
    SyncCommands f;
    EXPECT_EQ(f.h.call("sync_pause", R"({"on":true})"), "json:null");
    EXPECT_TRUE(f.on_disk().paused);
    EXPECT_EQ(f.kicked(), 1);
    EXPECT_EQ(f.h.call("sync_pause", R"({"on":false})"), "json:null");
    EXPECT_FALSE(f.on_disk().paused);
    EXPECT_EQ(f.h.call("sync_now", "{}"), "json:null");
    EXPECT_EQ(f.kicked(), 2);
    EXPECT_EQ(f.h.call("sync_open_folder", "{}"), "json:null");
    EXPECT_EQ(f.opener->calls, std::vector<std::string>{"open Synced"});
    EXPECT_TRUE(fs::is_directory(f.root / ".weftlane"));
}

TEST(SyncCommandsTest, OpenRelStaysInsideTheSyncFolder) {
    SyncCommands f;
    wl::test::write(f.root / "..a/b.txt", "x");
    wl::test::write(f.tmp.path() / "outside.txt", "secret");
    const std::pair<std::string, std::string> cases[] = {
        {"..a/b.txt", "json:null"},
        {"a/../b", "error:bad path"},
        {"a/..", "error:bad path"},
        {"../outside.txt", "error:bad path"},
        {(f.tmp.path() / "outside.txt").string(), "error:bad path"},
        {"./..a/b.txt", "error:bad path"},
        {"..a//b.txt", "error:bad path"},
        {"", "error:bad path"},
        {".", "error:bad path"},
        {"..\\outside.txt", "error:not_here"},  // one name here, not a way up
        {"gone.txt", "error:not_here"},
    };
    for (const auto& [rel, want] : cases)
        EXPECT_EQ(f.h.call("sync_open_rel", fw::RequestBody(fw::Json({{"rel", rel}}))), want) << rel;
    EXPECT_EQ(f.opener->calls, std::vector<std::string>{"open b.txt"});
    f.opener->fail = "no handler";
    EXPECT_EQ(f.h.call("sync_open_rel", R"({"rel":"..a/b.txt"})"), "error:no handler");
    EXPECT_EQ(f.kicked(), 0);
}

TEST(SyncCommandsTest, FlowKeepSetsThePlaceAndItsFilesAndRefusesAnEmptyPlace) {
    SyncCommands f;
    f.add_entry("a", "Acme/Sales/a.txt", "o1", "F1", "");
    f.add_entry("b", "Acme/Sales/Deal/b.txt", "o1", "F1", "I1");
    f.add_entry("c", "Acme/Other/c.txt", "o1", "F2", "");
    f.add_entry("d", "Acme/Files/d.txt", "o1", "", "");
    sync::publish_sync_status(*f.state, [](sync::SyncStatus& s) {
        auto place = [](std::string key, std::string kind, std::string parent) {
            sync::SyncPlace p;
            p.org = "o1";
            p.key = std::move(key);
            p.kind = std::move(kind);
            p.parent = std::move(parent);
            return p;
        };
        s.places = {place("ws:o1", "ws", ""), place("F1", "flow", "ws:o1"), place("I1", "item", "F1")};
    });
    (void)f.state->config.config.with([](sync::Config& c) {
        c.flows["I1"] = localstore::Keep::always;
        c.flows["F2"] = localstore::Keep::always;
    });

    // A place key with nothing after its prefix would select nearly every file.
    for (const char* empty : {"", "ws:", "unfiled:"}) {
        nlohmann::json args = {{"key", empty}, {"keep", "online"}};
        EXPECT_EQ(f.h.call("sync_flow_keep", fw::RequestBody(fw::Json(args))), "error:unknown") << empty;
    }
    EXPECT_EQ(f.kicked(), 0);
    EXPECT_TRUE(fs::exists(f.root / "Acme/Files/d.txt"));
    EXPECT_TRUE(f.on_disk().flows.empty());  // nothing was saved

    // The flow takes the mode; its item inherits it again; its files and the item's go online.
    EXPECT_EQ(f.h.call("sync_flow_keep", R"({"key":"F1","keep":"online"})"), "json:null");
    EXPECT_EQ(f.kicked(), 1);
    auto flows = f.on_disk().flows;
    EXPECT_EQ(flows, (std::map<std::string, localstore::Keep>{{"F1", localstore::Keep::online},
                                                              {"F2", localstore::Keep::always}}));
    EXPECT_FALSE(fs::exists(f.root / "Acme/Sales/a.txt"));
    EXPECT_FALSE(fs::exists(f.root / "Acme/Sales/Deal/b.txt"));
    EXPECT_TRUE(fs::exists(f.root / "Acme/Other/c.txt"));
    EXPECT_TRUE(fs::exists(f.root / "Acme/Files/d.txt"));

    // Files in no flow of a workspace.
    EXPECT_EQ(f.h.call("sync_flow_keep", R"({"key":"unfiled:o1","keep":"online"})"), "json:null");
    EXPECT_FALSE(fs::exists(f.root / "Acme/Files/d.txt"));
    EXPECT_TRUE(fs::exists(f.root / "Acme/Other/c.txt"));
    EXPECT_EQ(f.h.call("sync_flow_keep", R"({"key":"F1","keep":"sometimes"})").substr(0, 14), "error:invalid ");
}
