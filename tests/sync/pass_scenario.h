#pragma once
// Whole sync passes as the application runs them: a real sync state, the real store over a
// folder of its own, run_sync_cycle with the real pass and libcurl, against the fake
// platform on loopback. A scenario changes the folder or the platform's model, runs a
// cycle, then looks at the folder, `manifest.json` and the model. DirectPass is the same
// ground for tests that call run_sync_pass themselves, outside a cycle.
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "framework/state.h"
#include "localfiles/accessors.h"
#include "localfiles/local.h"
#include "localstore/hash.h"
#include "localstore/manifest.h"
#include "localstore/store_fixture.h"
#include "sync/curl_agent.h"
#include "sync/pass_state.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace wl::test {

using fakes::FakeFile;
using fakes::FakeSyncModel;

struct Toast {
    std::string tag, title, body;
    std::optional<std::string> reveal;
};

// A file the user saved a minute ago: old enough for the pass to send it now.
inline void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(1));
}

class PassScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        const fs::path home = fs::path(std::getenv("HOME")) /
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(home);
        fs::create_directories(home);
        registry.manage<sync::Sync>(sync::SyncPaths{home / "sync.json", home});
        sync = registry.state<sync::Sync>().get();
        sync->config.ensure_loaded();
        root = *sync::sync_root(sync->config);
        registry.manage<localfiles::Local>(localfiles::RootSource([s = sync] { return sync::sync_root(s->config); }));
        set_config([](sync::Config& c) {
            c.key = "sync-key";
            c.user_id = "u1";
        });
        sync->links.states = &registry;
        sync->links.base_url = [this] { return server.url() + "/"; };
        sync->links.make_agent = [](const sync::AgentTimeouts& t) { return sync::make_curl_agent(t); };
        sync->links.run_pass = sync::run_sync_pass;
        sync->links.toast = [this](const std::string& tag, const std::string& title, const std::string& body,
                                   const std::optional<std::string>& reveal) {
            toasts.push_back({tag, title, body, reveal});
        };
    }

    void set_config(const std::function<void(sync::Config&)>& change) {
        (void)sync->config.config.with([&](sync::Config& c) {
            change(c);
            sync::save_sync_config(sync->config.paths(), c);
        });
    }
    sync::Config config() { return *sync->config.config.with([](sync::Config& c) { return c; }); }

    // Team (w1): Plans (pinned, kept) with an item Week 1, Notes (opened), its unfiled files
    // kept. Lab (w2): kept whole, Experiments and Results.
    void two_workspaces() {
        api.with([](FakeSyncModel& m) {
            m.workspaces = {
                {.id = "w1", .name = "Team", .folder = "d1", .flows = {{"p1", "Plans", true}, {"n1", "Notes", false}}},
                {.id = "w2", .name = "Lab", .folder = "d2", .flows = {{"e1", "Experiments"}, {"e2", "Results"}}},
            };
            m.files = {
                {.id = "a1", .workspace = "w1", .name = "plan.txt", .content = "plan a", .flows = {"p1"}},
                {.id = "a2",
                 .workspace = "w1",
                 .name = "week.txt",
                 .content = "week one",
                 .flows = {"p1"},
                 .items = {{"i1", "Week 1", "p1"}}},
                {.id = "a3", .workspace = "w1", .name = "idea.txt", .content = "stays online", .flows = {"n1"}},
                {.id = "a4", .workspace = "w1", .name = "loose.txt", .content = "loose"},
                {.id = "b1", .workspace = "w2", .name = "run.txt", .content = "run 1", .flows = {"e1"}},
                {.id = "b2", .workspace = "w2", .name = "readme.md", .content = "# Lab"},
                {.id = "b3", .workspace = "w2", .name = "a<b>.txt", .content = "forbidden"},
            };
        });
        set_config([](sync::Config& c) {
            c.flows = {{"unfiled:w1", localstore::Keep::always}, {"ws:w2", localstore::Keep::always}};
        });
    }

    // The first sync of two_workspaces(), checked.
    void first_sync() {
        two_workspaces();
        cycle();
        ASSERT_EQ(status().state, "idle") << status().last_error.value_or("");
        ASSERT_EQ(status().fetched, 6u);
        server.clear_requests();
    }

    sync::SyncStatus cycle() {
        sync::run_sync_cycle(*sync);
        return status();
    }
    sync::SyncStatus status() { return *sync->status.with([](sync::SyncStatus& s) { return s; }); }

    // Every file of the folder but the store's own, with its content.
    std::map<std::string, std::string> tree() {
        std::map<std::string, std::string> out;
        if (!fs::exists(root)) return out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path().filename() == ".weftlane") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = slurp(it->path());
        }
        return out;
    }

    // The record as a restart would find it: what the journal holds is folded in first.
    localstore::Manifest manifest() {
        auto flushed = localfiles::local_flush_record(registry);
        EXPECT_TRUE(flushed) << flushed.error();
        auto m = localstore::read_manifest(slurp(root / ".weftlane" / "manifest.json"));
        EXPECT_TRUE(m) << m.error();
        return m ? *m : localstore::Manifest{};
    }

    std::optional<FakeFile> platform_file(const std::string& id) {
        for (auto& f : api.model().files)
            if (f.id == id) return f;
        return std::nullopt;
    }
    std::vector<FakeFile> platform_files_named(const std::string& name) {
        std::vector<FakeFile> out;
        for (auto& f : api.model().files)
            if (f.name == name) out.push_back(f);
        return out;
    }

    // Requests other than the state request: what a pass sent or fetched.
    std::vector<fakes::RecordedRequest> exchange_requests() {
        std::vector<fakes::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path != "/api/sync/state") out.push_back(r);
        return out;
    }

    // The folder and the platform agree: every file here is recorded (but those not sent
    // yet), and every recorded file here is the platform's file of that id, in the recorded
    // version and content.
    void expect_in_step(const std::set<std::string>& not_sent_yet = {}) {
        auto files = tree();
        auto m = manifest();
        auto model = api.model();
        std::map<std::string, const localstore::Entry*> by_rel;
        for (auto& [id, e] : m.entries) by_rel[e.rel] = &e;
        for (auto& [rel, content] : files) {
            if (not_sent_yet.contains(rel)) {
                EXPECT_FALSE(by_rel.contains(rel)) << rel;
                continue;
            }
            auto e = by_rel.find(rel);
            ASSERT_NE(e, by_rel.end()) << rel << " is not recorded";
            const localstore::Entry& entry = *e->second;
            EXPECT_EQ(entry.sha, localstore::sha256_hex(content)) << rel;
            EXPECT_EQ(entry.size, content.size()) << rel;
            bool workspace_listed = std::ranges::any_of(model.workspaces, [&](auto& w) { return w.id == entry.org; });
            if (!workspace_listed) continue;  // a workspace gone from the platform keeps its files here
            auto f = std::ranges::find(model.files, entry.id, &FakeFile::id);
            ASSERT_NE(f, model.files.end()) << rel << " (" << entry.id << ") is not on the platform";
            EXPECT_EQ(f->content, content) << rel;
            EXPECT_EQ(f->version, entry.version) << rel;
            EXPECT_EQ(f->workspace, entry.org) << rel;
        }
        // Each platform file is recorded at most once.
        std::map<std::string, int> ids;
        for (auto& [id, e] : m.entries) ++ids[id];
        for (auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
    }

    fakes::FakePlatform server;
    fakes::FakeSyncApi api{server};
    fw::StateRegistry registry;
    sync::Sync* sync = nullptr;
    fs::path root;
    std::vector<Toast> toasts;
};

// The platform on loopback and the settings of a linked device in a folder of the test's own,
// for tests that run a pass themselves: with a store they set up by hand, or in a child
// process that is killed mid-way.
class DirectPass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

    // `configure` adds to the settings before they are written.
    void start(const std::function<void(sync::Config&)>& configure = {}) {
        ASSERT_TRUE(server.start());
        sync::Config c;
        c.device_id = "d";
        c.key = "sync-key";
        if (configure) configure(c);
        sync::save_sync_config(paths, c);
    }

    // What a cycle would hand the pass: this sync state and registry, the platform here.
    sync::PassContext pass_context(sync::Sync& sync, fw::StateRegistry& app) {
        sync::PassContext ctx;
        ctx.sync = &sync;
        ctx.states = &app;
        ctx.base = server.url() + "/";
        ctx.key = "sync-key";
        ctx.store_folder = root / ".weftlane";
        ctx.agent = sync::make_curl_agent({});
        return ctx;
    }

    TempDir tmp;
    sync::SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path()};
    fs::path root = tmp.path() / "Weftlane";
    fakes::FakePlatform server;
    fakes::FakeSyncApi api{server};
};

}  // namespace wl::test
