// The platform-side phases before and after the local ones: places filled in, the move into
// the item-folder layout, and the platform's removals, renames and moves followed in the
// folder. Each runs on a real store against the state the fake platform would send.
#include "sync/pass_platform_fixture.h"

#include <gtest/gtest.h>

using namespace wl;
using namespace wl::test;
using localstore::Entry;

namespace {

// The id "w1" ties entries to this workspace: an entry recorded with org "w1" belongs here, one
// with "w9" or an empty org does not. The flow ids "fa" and "fb" stand for the folders Alpha and
// Beta in the paths below.
const fakes::FakeWorkspace kTeam{.id = "w1", .name = "Team", .flows = {{"fa", "Alpha"}, {"fb", "Beta"}}};

// An entry synced with its file, with the place the record gives it.
void synced(localstore::LocalStore& s, const std::string& id, const std::string& rel, const std::string& org,
            const std::string& flow = "", const std::string& item = "") {
    synced_file(s, id, rel, "content of " + id);
    // `at` throws if the entry was not recorded under this id, so a broken setup fails here
    // instead of adding an empty entry to the record.
    auto& e = s.manifest.entries.at(id);
    e.org = org;
    e.flow = flow;
    e.item = item;
}

// The comparisons list the ids alphabetically, so they rely on the record being walked in id
// order.
std::vector<std::string> ids_of(const localstore::Manifest& m) {
    std::vector<std::string> out;
    for (const auto& [id, e] : m.entries) out.push_back(id);
    return out;
}

}  // namespace

// The platform lists only "kept". "gone" and "edited" are missing from a workspace still in the
// state, so both count as removed there. The other three are missing too, but each has a reason to
// stay: a workspace not in the state, no workspace recorded, or an id this pass has already
// handled.
TEST(FollowPlatform, RemovalsDeleteOnlyWithinWorkspacesStillSynced) {
    PassSetup st;
    st.api.with([](fakes::FakeSyncModel& m) {
        m.workspaces = {kTeam};
        m.files = {{.id = "kept", .workspace = "w1", .name = "kept.txt", .flows = {"fa"}}};
    });
    st.edit([](localstore::LocalStore& s) {
        synced(s, "kept", "Team/Alpha/kept.txt", "w1", "fa");
        synced(s, "gone", "Team/Alpha/gone.txt", "w1", "fa");
        synced(s, "edited", "Team/Alpha/edited.txt", "w1", "fa");
        synced(s, "vanished", "Old/Unfiled/v.txt", "w9");  // its workspace left the state
        synced(s, "noorg", "Team/n.txt", "");
        synced(s, "handled", "Team/Alpha/h.txt", "w1", "fa");  // sent by this pass already
    });
    // Written after the record was saved, so the file no longer matches its entry. That difference
    // is what keeps it on disk when its entry goes.
    write(st.at("Team/Alpha/edited.txt"), "edited here, not sent yet");
    auto& pass = st.begin();
    // Must follow begin(), which builds a new PassState and would drop ids added to an earlier
    // one.
    pass.handled.insert("handled");

    ASSERT_TRUE(sync::follow_platform(pass));
    // "gone" and "edited" both leave the record; only what happens to their files differs, as the
    // next check shows.
    EXPECT_EQ(ids_of(st.record()), (std::vector<std::string>{"handled", "kept", "noorg", "vanished"}));
    EXPECT_EQ(names_in(st.at("Team/Alpha")), (std::vector<std::string>{"edited.txt", "h.txt", "kept.txt"}));
    EXPECT_EQ(slurp(st.at("Team/Alpha/edited.txt")), "edited here, not sent yet");
    EXPECT_TRUE(fs::exists(st.at("Old/Unfiled/v.txt")));
    EXPECT_TRUE(fs::exists(st.at("Team/n.txt")));
    // Every entry at the start of the phase counts as listed, the removed ones too.
    EXPECT_EQ(pass.listed_entries, (std::unordered_set<std::string>{"kept", "gone", "edited", "vanished", "noorg",
                                                                     "handled"}));
    EXPECT_TRUE(pass.problems.empty());
}

// Four files renamed on the platform, one outcome each: r1 takes its new name, r2 finds it
// occupied, r3 has characters replaced ("a:b?.txt" becomes "a_b_.txt"), and r4 has local edits, so
// it keeps its old name.
TEST(FollowPlatform, RenamesTakeTheSafeNameWhenItIsFree) {
    PassSetup st;
    st.api.with([](fakes::FakeSyncModel& m) {
        m.workspaces = {kTeam};
        for (auto [id, name] : {std::pair{"r1", "Plan 2024.txt"}, {"r2", "taken.txt"}, {"r3", "a:b?.txt"},
                                {"r4", "fresh.txt"}})
            m.files.push_back({.id = id, .workspace = "w1", .name = name, .flows = {"fa"}});
    });
    st.edit([](localstore::LocalStore& s) {
        for (auto id : {"r1", "r2", "r3", "r4"}) synced(s, id, std::string("Team/Alpha/") + id + ".txt", "w1", "fa");
    });
    // No entry records this file, so the rename of r2 has to notice it on disk, not in the record.
    write(st.at("Team/Alpha/taken.txt"), "the user's own file");
    write(st.at("Team/Alpha/r4.txt"), "edited, not sent yet");

    ASSERT_TRUE(sync::follow_platform(st.begin()));
    const auto m = st.record();
    EXPECT_EQ(m.entries.at("r1").rel, "Team/Alpha/Plan 2024.txt");
    EXPECT_EQ(m.entries.at("r2").rel, "Team/Alpha/r2.txt");
    EXPECT_EQ(m.entries.at("r3").rel, "Team/Alpha/a_b_.txt");
    EXPECT_EQ(m.entries.at("r4").rel, "Team/Alpha/r4.txt");
    // The full listing also shows that no renamed file left a copy under its old name and that
    // r4's new name was not created.
    EXPECT_EQ(names_in(st.at("Team/Alpha")),
              (std::vector<std::string>{"Plan 2024.txt", "a_b_.txt", "r2.txt", "r4.txt", "taken.txt"}));
    EXPECT_EQ(slurp(st.at("Team/Alpha/taken.txt")), "the user's own file");
}

// One file "x" per case, recorded at a place and then listed by the platform at another. The entry
// moves only when its recorded place no longer fits what the platform says.
TEST(FollowPlatform, MovesFollowTheTargetRule) {
    struct Case {
        const char* why;
        std::vector<std::string> flows;
        std::vector<fakes::FakeItem> items;
        std::optional<fakes::FakeHome> home;
        std::string rel, org, flow, item;              // the entry before
        // When `rel_after` is empty the other two are not read: the entry is compared with its
        // starting values instead.
        std::string rel_after, flow_after, item_after;  // empty rel_after: stays
    };
    const fakes::FakeItem week{"i1", "Week 1", "fa"};
    const fakes::FakeItem spec{"i2", "Spec", "fb"};
    // Being listed in several flows is no reason to move: with flows fa and fb, a file in Alpha
    // stays. A home overrides that, so the same file with its home in fb goes to Beta. When the
    // recorded flow is gone, the new flow's item decides the depth: fb with item i2 gives
    // Team/Beta/Spec/x.txt. An entry whose org is w2 stays although the platform has the file in
    // w1.
    const Case cases[] = {
        {"from flow A to B", {"fb"}, {}, {}, "Team/Alpha/x.txt", "w1", "fa", "", "Team/Beta/x.txt", "fb", ""},
        {"into the first item of the new flow", {"fb"}, {spec}, {}, "Team/Alpha/x.txt", "w1", "fa", "",
         "Team/Beta/Spec/x.txt", "fb", "i2"},
        {"listed in A and B, sitting in A", {"fa", "fb"}, {}, {}, "Team/Alpha/x.txt", "w1", "fa", "", "", "", ""},
        {"a home wins over the flows", {"fa", "fb"}, {}, fakes::FakeHome{"fb", "", ""}, "Team/Alpha/x.txt", "w1",
         "fa", "", "Team/Beta/x.txt", "fb", ""},
        {"an item still held", {"fa"}, {week}, {}, "Team/Alpha/Week 1/x.txt", "w1", "fa", "i1", "", "", ""},
        {"the folder differs in letter case only", {"fa"}, {}, {}, "team/ALPHA/x.txt", "w1", "fa", "", "", "", ""},
        {"an entry of another workspace", {"fb"}, {}, {}, "Team/Alpha/x.txt", "w2", "fa", "", "", "", ""},
        {"unfiled stays unfiled", {}, {}, {}, "Team/Unfiled/x.txt", "w1", "", "", "", "", ""},
        {"a flow added to an unfiled file", {"fa"}, {}, {}, "Team/Unfiled/x.txt", "w1", "", "", "Team/Alpha/x.txt",
         "fa", ""},
        {"an item gone and no flow recorded", {"fb"}, {}, {}, "Team/Alpha/x.txt", "w1", "", "i9", "Team/Beta/x.txt",
         "fb", ""},
        {"a flow no longer listed, home in an item", {"fb"}, {spec}, fakes::FakeHome{"fb", "i2", "Spec"},
         "Team/Alpha/x.txt", "w1", "fa", "", "Team/Beta/Spec/x.txt", "fb", "i2"},
    };
    for (const auto& c : cases) {
        // A new store and platform model for each case, so no file, entry or recent line carries
        // over to the next.
        PassSetup st;
        st.api.with([&](fakes::FakeSyncModel& m) {
            m.workspaces = {kTeam};
            m.files = {{.id = "x", .workspace = "w1", .name = "x.txt", .flows = c.flows, .items = c.items,
                        .home = c.home}};
        });
        st.edit([&](localstore::LocalStore& s) { synced(s, "x", c.rel, c.org, c.flow, c.item); });
        ASSERT_TRUE(sync::follow_platform(st.begin())) << c.why;
        // Copied, not bound to a reference: record() returns a temporary manifest that is gone
        // after this statement.
        const Entry e = st.record().entries.at("x");
        if (c.rel_after.empty()) {
            EXPECT_EQ(std::tie(e.rel, e.flow, e.item), std::tie(c.rel, c.flow, c.item)) << c.why;
            EXPECT_TRUE(st.recent().empty()) << c.why;
            continue;
        }
        EXPECT_EQ(std::tie(e.rel, e.flow, e.item), std::tie(c.rel_after, c.flow_after, c.item_after)) << c.why;
        EXPECT_EQ(slurp(st.at(c.rel_after)), "content of x") << c.why;
        EXPECT_FALSE(fs::exists(st.at(c.rel))) << c.why;
        // Exactly one line, naming the new path: the move is reported once and nothing else is.
        EXPECT_EQ(st.recent(), std::vector<std::string>{"moved " + c.rel_after}) << c.why;
    }
}

// Only m1 can move: its recorded flow is its home's flow and its file is unchanged. m2 is recorded
// in fb while its home is in fa, m3 has no item, and m4 was edited.
TEST(MigrateLayout, MovesFilesOfAnItemIntoItsFolderOnce) {
    PassSetup st;
    const fakes::FakeHome week{"fa", "i1", "Week 1"};
    const std::vector<fakes::FakeItem> items{{"i1", "Week 1", "fa"}};
    st.api.with([&](fakes::FakeSyncModel& m) {
        m.workspaces = {kTeam};
        m.files = {
            {.id = "m1", .workspace = "w1", .name = "m1.txt", .flows = {"fa"}, .items = items, .home = week},
            {.id = "m2", .workspace = "w1", .name = "m2.txt", .flows = {"fa", "fb"}, .items = items, .home = week},
            {.id = "m3", .workspace = "w1", .name = "m3.txt", .flows = {"fa"}},
            {.id = "m4", .workspace = "w1", .name = "m4.txt", .flows = {"fa"}, .items = items, .home = week},
        };
    });
    st.edit([](localstore::LocalStore& s) {
        // The starting layout has to be set explicitly, since the phase moves the record from 1 to
        // 2.
        s.manifest.layout = 1;
        synced(s, "m1", "Team/Alpha/m1.txt", "w1", "fa");
        synced(s, "m2", "Team/Beta/m2.txt", "w1", "fb");  // recorded in another flow than its home's
        synced(s, "m3", "Team/Alpha/m3.txt", "w1", "fa");
        synced(s, "m4", "Team/Alpha/m4.txt", "w1", "fa");
    });
    write(st.at("Team/Alpha/m4.txt"), "edited, not sent yet");  // its move fails; the layout changes all the same

    ASSERT_TRUE(sync::migrate_layout(st.begin()));
    const auto m = st.record();
    EXPECT_EQ(m.layout, 2u);
    EXPECT_EQ(m.entries.at("m1").rel, "Team/Alpha/Week 1/m1.txt");
    EXPECT_EQ(m.entries.at("m1").item, "i1");
    EXPECT_EQ(m.entries.at("m2").rel, "Team/Beta/m2.txt");
    EXPECT_EQ(m.entries.at("m3").rel, "Team/Alpha/m3.txt");
    EXPECT_EQ(m.entries.at("m4").rel, "Team/Alpha/m4.txt");
    EXPECT_EQ(slurp(st.at("Team/Alpha/Week 1/m1.txt")), "content of m1");
    // The failed move of m4 leaves no line here, so only completed moves are reported.
    EXPECT_EQ(st.recent(), std::vector<std::string>{"moved Team/Alpha/Week 1/m1.txt"});
}

// With no item on the platform the layout stays 1, which leaves the migration to a later pass that
// does see one.
TEST(MigrateLayout, WaitsForTheFirstItem) {
    PassSetup st;
    st.api.with([](fakes::FakeSyncModel& m) {
        m.workspaces = {kTeam};
        m.files = {{.id = "a", .workspace = "w1", .name = "a.txt", .flows = {"fa"}}};
    });
    st.edit([](localstore::LocalStore& s) {
        s.manifest.layout = 1;
        synced(s, "a", "Team/Alpha/a.txt", "w1", "fa");
    });
    ASSERT_TRUE(sync::migrate_layout(st.begin()));
    EXPECT_EQ(st.record().layout, 1u);
    EXPECT_EQ(st.record().entries.at("a").rel, "Team/Alpha/a.txt");
}

// The workspace comes from the platform's file. The flow comes from the folder the file sits in,
// even if the platform lists another: p in Beta gets fb, not fa. q sits directly in Team, so it
// falls back to the listed flow fa.
TEST(RefreshEntryPlaces, FillsInEntriesRecordedWithoutAPlace) {
    PassSetup st;
    st.api.with([](fakes::FakeSyncModel& m) {
        // "Other" comes first so that simply taking the first workspace would give w0 and fail the
        // checks.
        m.workspaces = {{.id = "w0", .name = "Other"}, kTeam};
        for (auto id : {"p", "q", "r"}) m.files.push_back({.id = id, .workspace = "w1", .name = id, .flows = {"fa"}});
    });
    st.edit([](localstore::LocalStore& s) {
        synced(s, "p", "Team/Beta/p", "");    // its folder's flow
        synced(s, "q", "Team/q", "");         // the file's first flow
        synced(s, "r", "Team/Beta/r", "w1");  // has a place already
        synced(s, "s", "Team/Beta/s", "");    // not on the platform
    });
    ASSERT_TRUE(sync::refresh_entry_places(st.begin()));
    const auto m = st.record();
    EXPECT_EQ(std::tie(m.entries.at("p").org, m.entries.at("p").flow), std::tuple("w1", "fb"));
    EXPECT_EQ(std::tie(m.entries.at("q").org, m.entries.at("q").flow), std::tuple("w1", "fa"));
    // A recorded org is enough to leave an entry alone: r keeps its empty flow although it sits in
    // Beta.
    EXPECT_EQ(std::tie(m.entries.at("r").org, m.entries.at("r").flow), std::tuple("w1", ""));
    EXPECT_EQ(std::tie(m.entries.at("s").org, m.entries.at("s").flow), std::tuple("", ""));
}

TEST(PlatformPhases, AStoreThatFailsEndsThePass) {
    PassSetup st;
    st.api.with([](fakes::FakeSyncModel& m) { m.workspaces = {kTeam}; });
    // The pass is set up from the platform's model before the store is broken, so the failure
    // appears in the phases themselves.
    auto& pass = st.begin();
    // The store's folder cannot be made: a file stands where it would go.
    fs::create_directories(st.root.parent_path());
    write(st.root, "not a folder");
    // The three share a signature and run on the same pass; each must report the failure itself
    // rather than carry on with an empty record.
    for (auto phase : {sync::refresh_entry_places, sync::migrate_layout, sync::follow_platform}) {
        auto r = phase(pass);
        // Has to be an ASSERT: the lines after it read the error, which exists only when the phase
        // failed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, sync::SyncError::Kind::Failed);
        EXPECT_FALSE(r.error().text.empty());
    }
}
