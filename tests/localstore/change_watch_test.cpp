// The watch of the record's changes: which entries changed since it began, whether any did,
// and that a watch which no longer runs never passes for one that saw nothing.
#include "localstore/store.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace wl::localstore;
using namespace wl::test;

TEST(ChangeWatch, TellsWhichEntriesChangedSinceItBegan) {
    StoreFixture st;
    for (const char* id : {"a", "b", "c"}) synced_file(st.s, id, std::string(id) + ".txt", id);  // before the watch
    const auto watch = watch_changes(st.s);
    ASSERT_NE(watch, 0u);
    auto changed = [&](std::uint64_t w) {
        std::string out;
        for (const char* id : {"a", "b", "c", "z"})
            if (changed_since_watch(st.s, w, id)) out += id;
        return out;
    };
    EXPECT_EQ(changed(watch), "");
    EXPECT_FALSE(anything_changed_since_watch(st.s, watch));

    { ChangeScope one(st.s, std::string("a")); }
    EXPECT_EQ(changed(watch), "a");
    EXPECT_TRUE(anything_changed_since_watch(st.s, watch));
    {
        ChangeScope noted(st.s, ChangeScope::Noted{});
        note_changed(st.s, "b");
    }
    EXPECT_EQ(changed(watch), "ab");
    { ChangeScope anything(st.s); }  // may have changed any entry
    EXPECT_EQ(changed(watch), "abcz");

    // A watch begun later sees only what came after it; the earlier one, no longer running,
    // answers "changed" for every entry.
    const auto later = watch_changes(st.s);
    EXPECT_NE(later, watch);
    EXPECT_FALSE(anything_changed_since_watch(st.s, later));
    EXPECT_TRUE(anything_changed_since_watch(st.s, watch));
    { ChangeScope one(st.s, std::string("c")); }
    EXPECT_EQ(changed(later), "c");
    EXPECT_EQ(changed(watch), "abcz");
    end_watch(st.s, watch);  // not the running one: nothing ends
    EXPECT_EQ(changed(later), "c");
    end_watch(st.s, later);
    EXPECT_EQ(changed(later), "abcz");
    EXPECT_EQ(changed(0), "abcz");
    EXPECT_TRUE(anything_changed_since_watch(st.s, later));
    EXPECT_TRUE(anything_changed_since_watch(st.s, 0));

    // The store opened again knows nothing of a watch of the store before it.
    const auto before = watch_changes(st.s);
    LocalStore again = open_store(st.s.root).value();
    EXPECT_TRUE(changed_since_watch(again, before, "a"));
    EXPECT_TRUE(anything_changed_since_watch(again, before));
    const auto fresh = watch_changes(again);
    EXPECT_NE(fresh, before);
    EXPECT_FALSE(changed_since_watch(again, fresh, "a"));
    EXPECT_FALSE(anything_changed_since_watch(again, fresh));
}
