#include "localstore/changes.h"
#include "localstore/status.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl::localstore;
using namespace wl::test;

// What the change walk found answers the later questions of a pass only while the entry still
// records what was found there. Every file is deleted after the walk, so an answer of "here"
// can only come from the walk: a finding used where it no longer holds shows as a file that
// is still here.
TEST(SeenFiles, AnswerOnlyWhileTheWalksFindingHolds) {
    StoreFixture st;
    synced_file(st.s, "kept", "kept.txt", "12345");
    synced_file(st.s, "moved", "moved.txt", "aaaa");
    synced_file(st.s, "acted", "acted.txt", "aaaa");
    synced_file(st.s, "edited", "edited.txt", "aaaa");
    synced_file(st.s, "gone", "gone.txt", "aaaa");
    synced_file(st.s, "online", "online.txt", "aaaa", Keep::online);
    write(st.at("edited.txt"), "edited since it was recorded");
    fs::remove(st.at("gone.txt"));

    SeenFiles seen;
    const auto rows = local_changes(st.s, &seen);
    ASSERT_EQ(rows.size(), 2u);  // edited and gone

    for (const char* rel : {"kept.txt", "moved.txt", "acted.txt", "edited.txt"}) fs::remove(st.at(rel));
    write(st.at("gone.txt"), "back again");
    st.s.manifest.entries.at("moved").rel = "elsewhere/moved.txt";
    forget_seen(seen, "acted");
    synced_file(st.s, "later", "later.txt", "recorded after the walk");
    fs::remove(st.at("later.txt"));

    struct Case {
        const char* id;
        bool local;
        const char* why;
    };
    const Case cases[] = {
        {"kept", true, "untouched since the walk: the walk's finding"},
        {"moved", false, "another path now: looked at afresh"},
        {"acted", false, "forgotten: looked at afresh"},
        {"edited", false, "found with another size than recorded: looked at afresh"},
        {"gone", false, "missing at the walk: the walk's finding"},
        {"online", false, "online entries were not looked at"},
        {"later", false, "recorded after the walk: looked at afresh"},
    };
    for (const auto& c : cases) {
        auto status = entry_status(st.s, c.id, &seen);
        ASSERT_TRUE(status) << c.id;
        EXPECT_EQ(status->local, c.local) << c.id << ": " << c.why;
        EXPECT_FALSE(status->changed) << c.id;
        EXPECT_EQ(status->version, st.e(c.id).version) << c.id;
    }
    // The walk's findings count the kept file and not the one written back since; a fresh
    // look at every file counts only the latter. The rest are looked at now: none is there.
    EXPECT_EQ(used_bytes(st.s, &seen), 5u);
    EXPECT_EQ(used_bytes(st.s), std::string_view("back again").size());
    // A walk over the entries in id order finds what a search for each finds, and so does one
    // that goes back.
    std::vector<const Entry*> in_order;
    for (const auto& [id, e] : st.s.manifest.entries) in_order.push_back(&e);
    std::vector<const Entry*> twice = in_order;
    twice.insert(twice.end(), in_order.rbegin(), in_order.rend());
    std::size_t from = 0;
    for (const Entry* e : twice) {
        EXPECT_TRUE(seen_stat_in_order(&seen, *e, from) == seen_stat(&seen, *e)) << e->id;
    }
}

// A file whose size or time differs from the record is a change whose answer needs its
// content: the walk's finding never says "unchanged" for it.
TEST(SeenFiles, AChangedFileIsHashedAsWithoutThem) {
    StoreFixture st;
    synced_file(st.s, "edited", "edited.txt", "aaaa");
    synced_file(st.s, "same", "same.txt", "aaaa");
    write(st.at("edited.txt"), "bbbbbb");
    set_mtime(st.at("same.txt"), 1'700'000'500);  // touched: its time is adopted by the walk
    SeenFiles seen;
    (void)local_changes(st.s, &seen);
    EXPECT_TRUE(entry_status(st.s, "edited", &seen)->changed);
    EXPECT_EQ(entry_status(st.s, "edited", &seen), entry_status(st.s, "edited"));
    EXPECT_EQ(entry_status(st.s, "same", &seen), entry_status(st.s, "same"));
    EXPECT_FALSE(entry_status(st.s, "same", &seen)->changed);
}
