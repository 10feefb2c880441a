/*
 * Checks how the store records where a file belongs: its workspace, flow, item and path. Places
 * are filled in from two sources, a lookup by file id and a resolver that goes by the folder, and
 * an entry can be moved to a new path by hand. The results are read back from the saved manifest
 * or through the small lookup functions, and unknown ids are tried as well.
 */
#include "localstore/places.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

}  // namespace

TEST(RefreshPlaces, FillsOnlyEntriesWithoutAWorkspaceInOneSave) {
    Store st;
    const std::vector<std::string> workspaces{"ws0", "ws1"};
    struct Case {
        const char* id;
        std::string rel, org_before, flow_before;
        std::optional<PlatformFilePlace> platform;
        std::string org_after, flow_after;
    };
    // The workspace comes from the platform's index into the list: "firstflow" gets ws0 although
    // its folder resolves to index 1. For the flow the folder goes first, so "inflow" gets "sales"
    // and not "f9", and the platform's first flow is used only if the folder has none. Index 7 is
    // past the two workspaces, so that entry stays wholly unfilled.
    const Case cases[] = {
        {"set", "Acme/Sales/a.txt", "wsX", "fX", PlatformFilePlace{1, {"f9"}}, "wsX", "fX"},
        {"inflow", "Acme/Sales/b.txt", "", "", PlatformFilePlace{1, {"f9"}}, "ws1", "sales"},
        {"firstflow", "Acme/Loose/c.txt", "", "", PlatformFilePlace{0, {"f1", "f2"}}, "ws0", "f1"},
        {"noflow", "Acme/Loose/d.txt", "", "", PlatformFilePlace{0, {}}, "ws0", ""},
        {"unlisted", "Acme/Sales/e.txt", "", "", std::nullopt, "", ""},
        {"badindex", "Acme/Sales/f.txt", "", "", PlatformFilePlace{7, {"f1"}}, "", ""},
    };
    std::map<std::string, PlatformFilePlace> platform;
    for (const auto& c : cases) {
        Entry e = entry(c.id, c.rel);
        e.org = c.org_before;
        e.flow = c.flow_before;
        st.s.manifest.entries[c.id] = e;
        // The entry was written straight into the map, so the store has to be told that it
        // changed.
        note_changed(st.s, c.id);
        if (c.platform) platform[c.id] = *c.platform;
    }
    const FileLookup files = [&](const std::string& id) -> std::optional<PlatformFilePlace> {
        auto it = platform.find(id);
        if (it == platform.end()) return std::nullopt;
        return it->second;
    };
    const PlaceResolver resolve = [](std::string_view rel) -> std::optional<FolderPlace> {
        if (rel.starts_with("Acme/Sales/")) return FolderPlace{1, "sales"};
        if (rel.starts_with("Acme/")) return FolderPlace{1, ""};
        return std::nullopt;
    };
    {
        SaveCounter counter;
        refresh_places(st.s, files, resolve, workspaces);
        EXPECT_EQ(counter.saves(), 1);
    }
    const auto m = st.on_disk();
    for (const auto& c : cases) {
        EXPECT_EQ(m.entries.at(c.id).org, c.org_after) << c.id;
        EXPECT_EQ(m.entries.at(c.id).flow, c.flow_after) << c.id;
        EXPECT_EQ(m.entries.at(c.id).item, "") << c.id;
    }
    // Two entries still have no workspace, but trying them again changes nothing and so must not
    // save. The same goes for an empty lookup and for setting a place that is already recorded.
    SaveCounter again;
    refresh_places(st.s, files, resolve, workspaces);
    refresh_places(st.s, {}, resolve, workspaces);
    set_entry_place(st.s, "inflow", "ws1", "sales");
    EXPECT_EQ(again.saves(), 0);
}

TEST(RelocateEntry, RecordsTheNewPathAndPlace) {
    Store st;
    synced_file(st.s, "a", "W/F/a.txt", "a", Keep::online);
    synced_file(st.s, "b", "W/F/b.txt", "b", Keep::always);
    write(st.at("W/G/a2.txt"), "moved and grown");
    // The missing file is reported before the unknown id: with both wrong the answer is "gone".
    EXPECT_EQ(relocate_entry(st.s, "nobody", "W/none.txt", "o", "f", "i").error(), "gone");
    EXPECT_EQ(relocate_entry(st.s, "nobody", "W/G/a2.txt", "o", "f", "i").error(), "unknown");
    ASSERT_TRUE(relocate_entry(st.s, "a", "W/G/a2.txt", "o", "f", "i"));
    const Entry e = st.on_disk().entries.at("a");
    EXPECT_EQ(e.rel, "W/G/a2.txt");
    EXPECT_EQ(e.size, 15u);
    EXPECT_EQ(e.mtime, mtime_of(st.at("W/G/a2.txt")));
    EXPECT_EQ((std::vector<std::string>{e.org, e.flow, e.item}), (std::vector<std::string>{"o", "f", "i"}));
    // The entry was online, but a file with content is now recorded for it, so it becomes opened.
    // An entry that is always kept stays so.
    EXPECT_EQ(e.keep, Keep::opened);
    ASSERT_TRUE(relocate_entry(st.s, "b", "W/F/b.txt", "o", "f", ""));
    EXPECT_EQ(st.s.manifest.entries.at("b").keep, Keep::always);

    // The two structs hold their fields in different orders, so mixing up two strings would still
    // compile.
    EXPECT_EQ(entry_place(st.s, "a").value(), (EntryPlace{"f", "i", "W/G/a2.txt"}));
    EXPECT_EQ(entry_rel(st.s, "a").value(), (EntryRelPlace{"W/G/a2.txt", "f", "o", "i"}));
    EXPECT_EQ(entry_flow(st.s, "a"), "f");
    // An unknown id gives an empty flow here, the same as an entry without one, while the other
    // two lookups report an error.
    EXPECT_EQ(entry_flow(st.s, "nobody"), "");
    EXPECT_EQ(entry_place(st.s, "nobody").error(), "unknown");
    EXPECT_EQ(entry_rel(st.s, "nobody").error(), "unknown");
}
