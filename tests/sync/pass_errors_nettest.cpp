// Whole passes that end early: another person's state, the platform going away half-way,
// and a key the platform refuses.
#include "localstore/journal.h"
#include "sync/pass_scenario.h"

using namespace wl;
using namespace wl::test;

TEST_F(PassScenario, AnotherPersonsStateChangesNothingOnDisk) {
    first_sync();
    write(root / "Team/Plans/mine.txt", "mine");
    age(root / "Team/Plans/mine.txt");
    api.with([](FakeSyncModel& m) {
        m.files[0].content = "plan, their version";
        m.files[0].version = "v9";
        m.files.erase(m.files.begin() + 1);
    });
    manifest();  // folded, so that the files of the store stand still
    const auto before = tree();
    const std::string record = slurp(root / ".weftlane/manifest.json");
    const std::string journal = slurp(localstore::journal_path(root));
    // The same id but for the letter case is another account.
    set_config([](sync::Config& c) { c.user_id = "U1"; });
    auto s = cycle();
    EXPECT_EQ(s.last_error, "This computer's folder sync belongs to another person; sign in again");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(slurp(root / ".weftlane/manifest.json"), record);
    EXPECT_EQ(slurp(localstore::journal_path(root)), journal);
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_EQ(config().user_id, "U1");
}

TEST_F(PassScenario, AnEmptyAccountTakesAnyStateAndStaysEmpty) {
    set_config([](sync::Config& c) { c.user_id.clear(); });
    two_workspaces();
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(s.fetched, 6u);
    EXPECT_EQ(config().user_id, "");
}

TEST_F(PassScenario, ThePlatformGoingAwayMidPassKeepsWhatWasSent) {
    first_sync();
    for (const char* name : {"new 1.txt", "new 2.txt", "new 3.txt"}) {
        write(root / "Team/Plans" / name, std::string("content of ") + name);
        age(root / "Team/Plans" / name);
    }
    // The first new file is registered; from the second registration on no one answers.
    server.set_fault("/api/files/upload", {.drop = true, .after = 3});
    auto s = cycle();
    EXPECT_EQ(s.state, "offline");
    EXPECT_EQ(s.sent, 1u);  // what the pass had published stays until the next one
    auto first = platform_files_named("new 1.txt");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(platform_files_named("new 2.txt").empty());
    auto m = manifest();
    ASSERT_TRUE(m.entries.contains(first[0].id));
    EXPECT_EQ(m.entries[first[0].id].rel, "Team/Plans/new 1.txt");
    expect_in_step({"Team/Plans/new 2.txt", "Team/Plans/new 3.txt"});

    // Back again: the rest is sent, and nothing twice.
    server.clear_faults();
    s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(s.sent, 2u);
    for (const char* name : {"new 1.txt", "new 2.txt", "new 3.txt"}) {
        auto sent = platform_files_named(name);
        ASSERT_EQ(sent.size(), 1u) << name;
        EXPECT_EQ(sent[0].content, std::string("content of ") + name);
    }
    expect_in_step();
}

TEST_F(PassScenario, ARefusedKeyIsClearedAndNothingChanges) {
    first_sync();
    const auto before = tree();
    api.with([](FakeSyncModel& m) { m.key = "another-key"; });
    auto s = cycle();
    EXPECT_EQ(s.state, "needs_key");
    EXPECT_EQ(config().key, "");
    EXPECT_EQ(sync::load_sync_config(sync->config.paths()).key, "");
    EXPECT_EQ(tree(), before);

    // A refused key mid-pass ends it the same way: the downloads stop at once.
    set_config([](sync::Config& c) { c.key = "sync-key"; });
    api.with([](FakeSyncModel& m) {
        m.key = "sync-key";
        m.files[0].content = "plan v2";
        m.files[0].version = "v2";
    });
    server.set_fault("/api/files/a1", {.status = 401, .times = 1});
    s = cycle();
    EXPECT_EQ(s.state, "needs_key");
    EXPECT_EQ(config().key, "");
    EXPECT_EQ(slurp(root / "Team/Plans/plan.txt"), "plan a");
    EXPECT_EQ(manifest().entries["a1"].version, "v1");
}
