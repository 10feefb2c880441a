// Whole passes that end early: another person's state, the platform going away half-way,
// and a key the platform refuses.
#include "localstore/journal.h"
#include "sync/pass_scenario.h"

using namespace wl;
using namespace wl::test;

// A cycle with the state of another person: the same id but for the letter case is another
// account.
class AnotherPersonsState : public PassScenario {
protected:
    void refused_cycle() {
        set_config([](sync::Config& c) { c.user_id = "U1"; });
        auto s = cycle();
        EXPECT_EQ(s.last_error, "This computer's folder sync belongs to another person; sign in again");
    }

    // The same, after which the folder's files, its record and its journal are as they were.
    void refused_cycle_changes_nothing() {
        manifest();  // folded, so that the files of the store stand still
        const auto before = tree();
        const std::string record = slurp(root / ".weftlane/manifest.json");
        const std::string journal = slurp(localstore::journal_path(root));
        refused_cycle();
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(slurp(root / ".weftlane/manifest.json"), record);
        EXPECT_EQ(slurp(localstore::journal_path(root)), journal);
    }
};

TEST_F(AnotherPersonsState, ChangesNothingOnDisk) {
    first_sync();
    write(root / "Team/Plans/mine.txt", "mine");
    age(root / "Team/Plans/mine.txt");
    api.with([](FakeSyncModel& m) {
        m.files[0].content = "plan, their version";
        m.files[0].version = "v9";
        m.files.erase(m.files.begin() + 1);
    });
    refused_cycle_changes_nothing();
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_EQ(config().user_id, "U1");
}

// A file of the record touched since (its time moved, its content the same): what was found
// of the folder before the state came is not written to its record either.
TEST_F(AnotherPersonsState, LeavesTheRecordOfATouchedFileAsItWas) {
    first_sync();
    age(root / "Team/Plans/plan.txt");
    refused_cycle_changes_nothing();
}

// On a computer whose folder was never made, the pass makes none.
TEST_F(AnotherPersonsState, MakesNoFolder) {
    two_workspaces();
    ASSERT_FALSE(fs::exists(root));
    refused_cycle();
    EXPECT_FALSE(fs::exists(root));
}

// The first pass after a start, refused: the part file a download of an earlier run left
// behind stays, as does everything else, until a pass of the folder's own person.
TEST_F(AnotherPersonsState, LeavesAPartFileOfAnEarlierRun) {
    two_workspaces();
    const fs::path part = root / "Team/Plans/plan.weftlane-part";
    write(part, "half a download");
    age(part);
    refused_cycle();
    EXPECT_TRUE(fs::exists(part));

    set_config([](sync::Config& c) { c.user_id = "u1"; });
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(slurp(root / "Team/Plans/plan.txt"), "plan a");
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

// A request that changes the platform was carried out, but its reply was lost or cut short:
// the pass ends offline with nothing sent a second time, and the next pass takes the
// platform's result as it stands, so every file is there once.
TEST_F(PassScenario, ALostReplyEndsThePassOfflineAndNothingIsSentTwice) {
    first_sync();
    const std::string big(16 * 1024 * 1024 + 1, 'b');
    struct Case {
        std::string what;
        std::string rel;      // written (or, for the rename, the new name of plan.txt)
        std::string content;  // "" for the rename
        std::string path;     // of the request whose reply goes astray
        fakes::Fault fault;
        std::string query{};  // what that request's query holds
    };
    const Case cases[] = {
        {"registration, no reply", "Team/Plans/r1.txt", "r1", "/api/files/upload",
         {.drop_reply = true, .times = 1, .when_method = "PUT"}},
        {"registration, reply cut short", "Team/Plans/r2.txt", "r2", "/api/files/upload",
         {.short_body = 5, .times = 1, .when_method = "PUT"}},
        {"announcement, no reply", "Team/Plans/r3.txt", "r3", "/api/files/upload",
         {.drop_reply = true, .times = 1, .when_method = "POST"}},
        {"announcement, reply cut short", "Team/Plans/r4.txt", "r4", "/api/files/upload",
         {.short_body = 5, .times = 1, .when_method = "POST"}},
        {"place, no reply", "Team/Plans/r5.txt", "r5", "/api/sync/file", {.drop_reply = true, .times = 1}},
        {"an edit's registration, no reply", "Team/Plans/plan.txt", "plan, edited", "/api/files/upload",
         {.drop_reply = true, .times = 1, .when_method = "PUT"}},
        {"rename, no reply", "Team/Plans/plan 2.txt", "", "/api/sync/file", {.drop_reply = true, .times = 1}},
        {"multipart completion, no reply", "Team/Plans/big.bin", big, "/storage/mpu/" + localstore::sha256_hex(big),
         {.drop_reply = true, .times = 1, .when_query = "mpu=complete"}, "mpu=complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.content.empty()) fs::rename(root / "Team/Plans/plan.txt", root / c.rel);
        else write(root / c.rel, c.content);
        age(root / c.rel);
        server.clear_requests();
        server.set_fault(c.path, c.fault);
        const std::string method = c.fault.when_method.empty() ? "POST" : c.fault.when_method;
        auto sent_times = [&] {
            return std::ranges::count_if(server.requests(), [&](const fakes::RecordedRequest& r) {
                return r.method == method && r.path == c.path && r.query.find(c.query) != std::string::npos;
            });
        };

        auto s = cycle();
        EXPECT_EQ(s.state, "offline") << s.last_error.value_or("");
        EXPECT_EQ(sent_times(), 1);
        server.clear_faults();

        s = cycle();
        EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
        EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        const std::string name = c.rel.substr(c.rel.rfind('/') + 1);
        auto on_platform = platform_files_named(name);
        ASSERT_EQ(on_platform.size(), 1u) << name;
        if (!c.content.empty()) {
            EXPECT_EQ(on_platform[0].content, c.content);
        }
        EXPECT_EQ(on_platform[0].flows, std::vector<std::string>{"p1"});
        EXPECT_EQ(manifest().entries[on_platform[0].id].rel, c.rel);
        expect_in_step();
        // Settled: a third pass has nothing to send.
        server.clear_requests();
        EXPECT_EQ(cycle().sent, 0u);
        EXPECT_TRUE(exchange_requests().empty());
    }
    // Each content was registered once, in the pass whose reply went astray or in the next.
    std::map<std::string, int> registered;
    for (const auto& r : api.model().registrations) ++registered[r["sha256"].get<std::string>()];
    for (const auto& [sha, n] : registered) EXPECT_EQ(n, 1) << sha;
}
