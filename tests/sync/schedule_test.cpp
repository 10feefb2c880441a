// The sync thread's schedule with its delays scaled down: a burst of kicks settles into one
// cycle, a kick during a cycle gives exactly one more, waiting files bring the next cycle
// forward.
#include "sync/sync.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace wl::sync;
using namespace std::chrono_literals;
using wl::test::TempDir;

namespace {

struct NoAgent : Agent {
    HttpOutcome perform(const HttpRequest&) override { return std::unexpected(NoAnswer{"none"}); }
};

// Counts the passes; a pass can be held until the test lets it end.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int passes = 0;
    bool hold = false;
    std::uint32_t waiting = 0;

    bool wait_for(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 20s, [&] { return passes >= n; });
    }
    int count() {
        std::lock_guard l(m);
        return passes;
    }
    void release() {
        std::lock_guard l(m);
        hold = false;
        cv.notify_all();
    }
};

struct Engine {
    TempDir tmp;
    SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path()};
    Counter counter;
    std::unique_ptr<Sync> sync;

    explicit Engine(Timings t) {
        Config c;
        c.device_id = "d";
        c.key = "wlk_k";
        save_sync_config(paths, c);
        sync = std::make_unique<Sync>(paths);
        sync->timings = t;
        sync->links.make_agent = [](const AgentTimeouts&) { return std::make_unique<NoAgent>(); };
        sync->links.run_pass = [this](PassContext&, const Config&) -> SyncResult<PassSummary> {
            std::unique_lock l(counter.m);
            ++counter.passes;
            counter.cv.notify_all();
            counter.cv.wait(l, [&] { return !counter.hold; });
            return PassSummary{{}, {}, 0, 0, counter.waiting};
        };
    }
    ~Engine() { counter.release(); }
};

Timings scaled(std::chrono::milliseconds first, std::chrono::milliseconds more = 60s) {
    Timings t;
    t.first = first;
    t.more = more;
    t.idle = 60s;
    t.settle = 80ms;
    return t;
}

}  // namespace

TEST(SyncSchedule, FirstCycleOnItsOwnThenOnlyWhenFilesWait) {
    Engine e(scaled(20ms));
    ASSERT_TRUE(start_sync(*e.sync));
    ASSERT_TRUE(e.counter.wait_for(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.counter.count(), 1);  // the next one is a minute away

    Engine w(scaled(20ms, 20ms));
    w.counter.waiting = 1;
    ASSERT_TRUE(start_sync(*w.sync));
    EXPECT_TRUE(w.counter.wait_for(4));
}

TEST(SyncSchedule, TenKicksGiveOneCycle) {
    Engine e(scaled(60s));
    kick_sync(*e.sync);  // before the start there is nothing to wake
    ASSERT_TRUE(start_sync(*e.sync));
    for (int i = 0; i < 10; ++i) kick_sync(*e.sync);
    ASSERT_TRUE(e.counter.wait_for(1));
    std::this_thread::sleep_for(400ms);  // five times the settling delay
    EXPECT_EQ(e.counter.count(), 1);
}

TEST(SyncSchedule, AKickDuringACycleGivesExactlyOneMore) {
    Engine e(scaled(60s));
    e.counter.hold = true;
    ASSERT_TRUE(start_sync(*e.sync));
    kick_sync(*e.sync);
    ASSERT_TRUE(e.counter.wait_for(1));
    for (int i = 0; i < 3; ++i) kick_sync(*e.sync);
    e.counter.release();
    ASSERT_TRUE(e.counter.wait_for(2));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(e.counter.count(), 2);
}

TEST(SyncSchedule, TheStateEndsItsThreadsWhenItGoes) {
    // A cycle held in the middle: the state waits for it, then nothing runs on.
    auto e = std::make_unique<Engine>(scaled(1ms));
    e->counter.hold = true;
    ASSERT_TRUE(start_sync(*e->sync));
    ASSERT_TRUE(e->counter.wait_for(1));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        e->counter.release();
    });
    e->sync.reset();
    releaser.join();
    EXPECT_EQ(e->counter.count(), 1);
}

TEST(SyncSchedule, FilesOnDemandThatCannotStartIsShownAndTheSyncRunsAnyway) {
    TempDir tmp;
    SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path()};
    Config c;
    c.device_id = "d";
    c.on_demand = true;
    save_sync_config(paths, c);
    Sync sync(paths);
    sync.timings = scaled(1ms);
    std::mutex m;
    std::condition_variable cv;
    std::vector<fw::Json> events;
    sync.links.emit = [&](const fw::Json& j) {
        std::lock_guard l(m);
        events.push_back(j);
        cv.notify_all();
    };
    int starts = 0;
    sync.links.start_on_demand = [&]() -> std::expected<void, std::string> {
        ++starts;
        return std::unexpected("the sync root could not be registered");
    };
    ASSERT_TRUE(start_sync(sync));
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return events.size() >= 2; }));  // the start's, then the first cycle's
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(events[0]["state"], "needs_key");
    for (const auto& e : events)
        EXPECT_EQ(e["last_error"], "Files on demand could not start: the sync root could not be registered");
}
