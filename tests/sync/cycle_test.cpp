// The cycle around a fake pass: which status each outcome leaves, what happens to a refused
// key, and that a pass that throws neither stops later cycles nor hides its failure.
#include "sync/sync.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace wl;
using namespace wl::sync;
using wl::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Lets a cycle have an agent without a network. The fake passes here do not call perform; if one
// did, it would get no answer.
struct NoAgent : Agent {
    HttpOutcome perform(const HttpRequest&) override { return std::unexpected(NoAnswer{"none"}); }
};

// Wires a real Sync to fakes through its links: run_sync_cycle publishes through emit, takes the
// address and the agent from the links and lands in run_pass, which checks the context and hands
// over to the test's own pass. The lambdas capture this, so an Engine has to stay where it was
// built.
struct Engine {
    // The order of the members counts: paths is built from tmp, and sync from paths.
    TempDir tmp;
    SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path()};
    Sync sync{paths};
    std::vector<std::string> states;  // every published state, in order
    int passes = 0;
    std::string pass_key;
    // Succeeds without moving a file. run_pass looks this up at call time, so a test may replace
    // it after construction.
    std::function<SyncResult<PassSummary>(PassContext&)> pass = [](PassContext&) { return PassSummary{}; };

    explicit Engine(std::string key = "wlk_key", bool paused = false) {
        Config c;
        c.device_id = "d";
        c.key = std::move(key);
        c.paused = paused;
        // Saved before ensure_loaded, which reads the file. The other way round the cycle would
        // work on a freshly made config without the key.
        save_sync_config(paths, c);
        sync.config.ensure_loaded();
        sync.links.emit = [this](const fw::Json& j) { states.push_back(j["state"].get<std::string>()); };
        sync.links.base_url = [] { return std::string("http://localhost:1/"); };
        sync.links.make_agent = [](const AgentTimeouts& t) -> std::unique_ptr<Agent> {
            EXPECT_EQ(t.connect, std::chrono::seconds(15));
            EXPECT_EQ(t.read, std::chrono::seconds(300));
            return std::make_unique<NoAgent>();
        };
        sync.links.run_pass = [this](PassContext& ctx, const Config& config) {
            ++passes;
            pass_key = ctx.key;
            // These are EXPECTs because an ASSERT returns without a value, which does not compile
            // in a lambda that returns a result.
            EXPECT_EQ(config.key, ctx.key);
            EXPECT_EQ(ctx.base, "http://localhost:1/");
            EXPECT_EQ(ctx.store_folder, tmp.path() / "Weftlane/.weftlane");
            EXPECT_TRUE(ctx.agent);
            EXPECT_EQ(ctx.sync, &sync);
            EXPECT_TRUE(sync.running.load());
            return pass(ctx);
        };
    }
    // Returns a copy made inside with, so later checks do not reach into state a pass may be
    // changing.
    SyncStatus status() { return sync.status.with([](SyncStatus& s) { return s; }).value(); }
    Config config() { return sync.config.config.with([](Config& c) { return c; }).value(); }
    // What the file holds, as against config(), the copy in memory: a refused key has to go from
    // both.
    Config on_disk() { return parse_sync_config(wl::test::slurp(*paths.config_file)).value(); }
};

}  // namespace

// A null pass marks a row that must stop early: it publishes one state and passes stays 0. A row
// with a pass publishes syncing twice and then its outcome. The first row is both paused and
// without a key, which fixes that paused wins.
TEST(SyncCycle, StatusAfterEachOutcome) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string key;
        bool paused;
        std::function<SyncResult<PassSummary>(PassContext&)> pass;
        // The return value of run_sync_cycle: true when the pass left files waiting, as the last 1
        // in {{}, {}, 2, 1, 1} says.
        bool more;
        V published;
        // A failed pass and a throwing one both end in idle with their text here, while offline is
        // a state of its own and leaves no error.
        std::optional<std::string> last_error;
    };
    const Case cases[] = {
        {"paused without a key", "", true, nullptr, false, V{"paused"}, std::nullopt},
        {"no key", "", false, nullptr, false, V{"needs_key"}, std::nullopt},
        {"offline", "wlk_k", false, [](PassContext&) -> SyncResult<PassSummary> { return std::unexpected(SyncError::offline()); },
         false, V{"syncing", "syncing", "offline"}, std::nullopt},
        {"failed", "wlk_k", false,
         [](PassContext&) -> SyncResult<PassSummary> { return std::unexpected(SyncError::failed("500 oops")); }, false,
         V{"syncing", "syncing", "idle"}, "500 oops"},
        {"files waiting", "wlk_k", false, [](PassContext&) -> SyncResult<PassSummary> { return PassSummary{{}, {}, 2, 1, 1}; },
         true, V{"syncing", "syncing", "idle"}, std::nullopt},
        {"a pass that throws", "wlk_k", false,
         [](PassContext&) -> SyncResult<PassSummary> { throw std::runtime_error("disk on fire"); }, false,
         V{"syncing", "syncing", "idle"}, "disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Engine for each row, so no status, count or file carries over.
        Engine e(c.key, c.paused);
        if (c.pass) e.pass = c.pass;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_sync_cycle(e.sync), c.more);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.states, c.published);
        EXPECT_EQ(e.status().last_error, c.last_error);
        EXPECT_EQ(e.passes, c.pass ? 1 : 0);
        EXPECT_FALSE(e.sync.running.load());  // on every way out, a throw included
        EXPECT_FALSE(e.status().current);
    }
}

TEST(SyncCycle, APassThatThrowsIsReportedAndTheNextCycleRunsAgain) {
    Engine e;
    e.pass = [](PassContext&) -> SyncResult<PassSummary> { throw std::runtime_error("disk on fire"); };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run_sync_cycle(e.sync));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[weftlane] sync pass stopped: disk on fire\n");
    // The second run shows that the throw also reset running: were it still set, the cycle would
    // return early and passes would stay at 1.
    e.pass = [](PassContext&) -> SyncResult<PassSummary> { return PassSummary{}; };
    run_sync_cycle(e.sync);
    EXPECT_EQ(e.passes, 2);
    EXPECT_EQ(e.status().state, "idle");
    EXPECT_FALSE(e.status().last_error);
}

TEST(SyncCycle, ARefusedKeyGoesOnlyWhileItIsStillThePassesKey) {
    {
        // Memory still holds the key the pass used, so the refusal clears it there and on disk,
        // but leaves the device id.
        Engine e("wlk_old");
        e.pass = [](PassContext&) -> SyncResult<PassSummary> { return std::unexpected(SyncError::needs_key()); };
        EXPECT_FALSE(run_sync_cycle(e.sync));
        EXPECT_EQ(e.status().state, "needs_key");
        EXPECT_EQ(e.config().key, "");
        EXPECT_EQ(e.on_disk().key, "");
        EXPECT_EQ(e.on_disk().device_id, "d");
        // From now on every cycle stops before a pass.
        run_sync_cycle(e.sync);
        EXPECT_EQ(e.passes, 1);
    }
    {
        Engine e("wlk_old");
        // A page hands over a new key while the pass with the old one runs into a 401.
        e.pass = [&](PassContext&) -> SyncResult<PassSummary> {
            (void)e.sync.config.config.with([&](Config& c) {
                // The cycle has to compare the key it started with, wlk_old, with the current one
                // before it clears anything. Without that the new key would be lost from memory
                // and file.
                c.key = "wlk_new";
                save_sync_config(e.paths, c);
            });
            return std::unexpected(SyncError::needs_key());
        };
        run_sync_cycle(e.sync);
        EXPECT_EQ(e.pass_key, "wlk_old");
        // The state tells how this pass ended, even though a new key is already stored.
        EXPECT_EQ(e.status().state, "needs_key");
        EXPECT_EQ(e.config().key, "wlk_new");
        EXPECT_EQ(e.on_disk().key, "wlk_new");
    }
}

TEST(SyncCycle, CountsListsAndTimesAcrossPasses) {
    Engine e;
    e.pass = [](PassContext&) -> SyncResult<PassSummary> {
        // Leaves last_error set, for the good pass after it to clear.
        return std::unexpected(SyncError::failed("403 "));
    };
    run_sync_cycle(e.sync);
    e.pass = [&](PassContext& ctx) -> SyncResult<PassSummary> {
        // While a pass starts the counts are back to 0, and `waiting` is the last pass's.
        auto s = e.status();
        EXPECT_EQ(s.sent, 0u);
        EXPECT_EQ(s.waiting, 0u);
        // A count from the middle of the pass. The summary's 3 replaces this 1 at the end; they do
        // not add up to 4.
        set_sync_counts(*ctx.sync, 1, 0);
        return PassSummary{{"a.txt: too big"}, {}, 3, 2, 1};
    };
    EXPECT_TRUE(run_sync_cycle(e.sync));
    auto s = e.status();
    EXPECT_EQ(s.state, "idle");
    EXPECT_FALSE(s.last_error);
    ASSERT_TRUE(s.last_ok);
    // last_ok is absolute clock time, so the check can only set a floor.
    EXPECT_GT(*s.last_ok, 1700000000);
    EXPECT_EQ(s.problems, std::vector<std::string>{"a.txt: too big"});
    EXPECT_EQ(std::tie(s.sent, s.fetched, s.waiting), std::make_tuple(3u, 2u, 1u));
    e.pass = [&](PassContext&) -> SyncResult<PassSummary> {
        EXPECT_EQ(e.status().waiting, 1u);
        return PassSummary{};
    };
    EXPECT_FALSE(run_sync_cycle(e.sync));
    EXPECT_TRUE(e.status().problems.empty());  // replaced as a whole
}

TEST(SyncCycle, HeldRunningOrWithoutAWayToThePlatform) {
    {
        Engine e;
        // The hold is global and not part of the Engine. Left on, it would also stop the cycles of
        // later tests in this process.
        SYNC_HOLD = true;
        EXPECT_FALSE(run_sync_cycle(e.sync));
        SYNC_HOLD = false;
        EXPECT_TRUE(e.states.empty());
        EXPECT_EQ(e.passes, 0);
    }
    {
        Engine e;
        // This cycle did not set the flag, so it must not clear it either; otherwise another pass
        // could start beside the one under way.
        e.sync.running = true;  // a pass is under way elsewhere
        EXPECT_FALSE(run_sync_cycle(e.sync));
        EXPECT_TRUE(e.states.empty());
        EXPECT_TRUE(e.sync.running.load());
    }
    {
        Engine e;
        // A missing link counts as no network. Calling the empty std::function would throw
        // instead.
        e.sync.links.make_agent = nullptr;
        EXPECT_FALSE(run_sync_cycle(e.sync));
        EXPECT_EQ(e.status().state, "offline");
        EXPECT_EQ(e.passes, 0);
    }
}
