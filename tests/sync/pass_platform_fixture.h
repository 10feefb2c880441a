#pragma once
// One pass's shared state over the fake platform's model and a real store in a folder of the
// test's own, for running the platform-side phases one at a time: the state is read from
// the model's reply as the pass reads it, the indexes built from it as the pass builds them.
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/store_fixture.h"
#include "sync/curl_agent.h"
#include "sync/pass_state.h"
#include "sync/server_state.h"
#include "sync/sync.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wl::test {

// The phases that never talk to the platform get an agent that has no way to it.
class NoWayOut : public sync::Agent {
public:
    sync::HttpOutcome perform(const sync::HttpRequest&) override {
        ++calls;
        return std::unexpected(sync::NoAnswer{"this test has no network"});
    }
    int calls = 0;
};

struct PassSetup {
    // With `network`, the fake platform listens on loopback and requests go through libcurl.
    explicit PassSetup(bool network = false) {
        app.manage<localfiles::Local>([this]() -> std::expected<fs::path, std::string> { return root; });
        sync.links.toast = [this](const std::string& tag, const std::string&, const std::string&,
                                  const std::optional<std::string>&) { toasts.push_back(tag); };
        if (network) {
            EXPECT_TRUE(server.start());
            agent = sync::make_curl_agent({});
        } else {
            agent = std::make_unique<NoWayOut>();
        }
        requests.emplace(sync::RequestContext{server.url(), "sync-key", root / ".weftlane", *agent});
        api.with([](fakes::FakeSyncModel& m) { m.unfiled = "Unfiled"; });
    }

    // A new pass over the model as it is now.
    sync::PassState& begin() {
        pass = std::make_unique<sync::PassState>(app, sync, *requests, config);
        auto state = sync::parse_sync_state(api.state_json());
        EXPECT_TRUE(state) << state.error();
        pass->state = std::move(*state);
        pass->folders = sync::build_place_folders(pass->state);
        pass->server_files = sync::build_server_files(pass->state);
        return *pass;
    }

    // Changes the store under its lock and saves the record.
    void edit(const std::function<void(localstore::LocalStore&)>& f) {
        ASSERT_TRUE(local().with_store([&](localstore::LocalStore& s) -> std::expected<int, std::string> {
            f(s);
            if (auto r = localstore::save_manifest(s); !r) return std::unexpected(r.error());
            return 0;
        }));
    }
    localstore::Manifest record() {
        return local()
            .with_store([](localstore::LocalStore& s) -> std::expected<localstore::Manifest, std::string> {
                return s.manifest;
            })
            .value();
    }
    std::vector<std::string> recent() {
        std::vector<std::string> out;
        (void)sync.status.with([&](sync::SyncStatus& st) {
            for (const auto& r : st.recent) out.push_back(r.what + " " + r.rel);
        });
        return out;
    }
    localfiles::Local& local() { return *app.state<localfiles::Local>(); }
    fs::path at(const std::string& rel) const { return root / rel; }

    TempDir tmp;
    fs::path root = tmp.path() / "Weftlane";
    fakes::FakePlatform server;
    fakes::FakeSyncApi api{server};
    std::unique_ptr<sync::Agent> agent;
    fw::StateRegistry app;
    sync::Sync sync{sync::SyncPaths{tmp.path() / "cfg/sync.json", tmp.path()}};
    sync::Config config;
    std::vector<std::string> toasts;  // tags, in the order shown
    std::optional<sync::RequestContext> requests;
    std::unique_ptr<sync::PassState> pass;
};

}  // namespace wl::test
