/*
 * Checks how a platform place (workspace, flow, item) becomes a local folder and how a relative
 * path is read back as a place, and which keep mode a place or file ends up with. The folder tests
 * fill an SState by hand, turn it into an index with build_place_folders, and then query that
 * index in both directions. The mode tests hand the same kind of state over with a Config, whose
 * one flows map holds the explicit modes of workspaces, flows, items and unfiled places. Most
 * checks are tables whose streamed label names the failing row.
 */
#include "sync/places.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace wl::sync;
using wl::localstore::Keep;

namespace {

// The defaults give a file that is in no flow, holds no items and has no home, so a row spells out
// only what it is about. The size of 1 byte matters only where sizes are added up.
SFile file(std::string id, std::vector<std::string> flows = {}, std::vector<SItem> items = {},
           std::optional<SHome> home = std::nullopt, std::uint64_t bytes = 1) {
    SFile f;
    f.id = id;
    f.name = id + ".txt";
    f.version = "v1";
    f.bytes = bytes;
    f.flows = std::move(flows);
    f.items = std::move(items);
    f.home = std::move(home);
    return f;
}

// Team: flows Plans (p1) and Notes (n1, pinned), items Week 1 and Draft of Plans.
SState team_state() {
    SState s;
    s.user = {"u1", "Ann"};
    s.unfiled = "Unfiled";
    SWorkspace ws;
    ws.id = "w1";
    ws.name = "Team";
    ws.folder = "d1";
    ws.flows = {{"p1", "Plans", false}, {"n1", "Notes", true}};
    // Item i1 is known through the items list of f1, and i2 only through the home of f2, so the
    // index has to collect items from both sources. f3 lies in no flow.
    ws.files = {
        file("f1", {"p1"}, {{"i1", "Week 1", "p1"}}),
        file("f2", {"p1"}, {}, SHome{"p1", "i2", "Draft"}),
        file("f3"),
    };
    s.workspaces.push_back(ws);
    return s;
}

}  // namespace

TEST(PlaceFolders, FindsThePlaceAPathStandsFor) {
    SState state = team_state();
    PlaceFolders index = build_place_folders(state);
    struct Case {
        std::string_view rel;
        std::optional<PathItemPlace> place;
    };
    // The members of a PathItemPlace are flow id, workspace index and item id. No place at all
    // means that the first folder names no known workspace. Once the workspace is known, an
    // unknown second folder gives an empty flow and an unknown third folder an empty item, so the
    // lookup falls back to the nearest known parent. Folder names match without regard to case.
    const Case cases[] = {
        {"notes.txt", std::nullopt},
        {"Unknown/notes.txt", std::nullopt},
        {"Team/notes.txt", PathItemPlace{"", 0, ""}},
        {"team/notes.txt", PathItemPlace{"", 0, ""}},
        {"Team/Other/notes.txt", PathItemPlace{"", 0, ""}},
        {"Team/UNFILED/notes.txt", PathItemPlace{"", 0, ""}},
        {"Team/Plans/notes.txt", PathItemPlace{"p1", 0, ""}},
        {"Team/plans/Week 1/notes.txt", PathItemPlace{"p1", 0, "i1"}},
        {"Team/Plans/WEEK 1/sub/notes.txt", PathItemPlace{"p1", 0, "i1"}},
        {"Team/Plans/Draft/notes.txt", PathItemPlace{"p1", 0, "i2"}},
        {"Team/Plans/Misc/notes.txt", PathItemPlace{"p1", 0, ""}},
        // A folder named like an item is the item's only inside its own flow's folder.
        {"Team/Notes/Week 1/notes.txt", PathItemPlace{"n1", 0, ""}},
        // Three parts: the third is the file, never an item folder.
        {"Team/Plans/Week 1", PathItemPlace{"p1", 0, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_of_path(index, c.rel), c.place) << c.rel;
        // The lookup without items must agree with the full one on workspace and flow. PathPlace
        // takes the workspace first, the other way round from PathItemPlace.
        auto flow_only = find_place_for_path(index, c.rel);
        // Stopping here on a mismatch keeps the comparison below from reading an expected place
        // that is not there.
        ASSERT_EQ(flow_only.has_value(), c.place.has_value()) << c.rel;
        if (flow_only) {
            EXPECT_EQ(*flow_only, (PathPlace{c.place->workspace, c.place->flow})) << c.rel;
        }
    }
}

TEST(PlaceFolders, NamesItemFoldersUniquelyPerFlow) {
    SState state = team_state();
    auto& files = state.workspaces[0].files;
    // Within one flow the items take their names in the order of their ids, not of the files: a9x0
    // sorts before abc and b2y7 and so gets the plain "Week 1", though g1 is listed first. Later
    // ones whose cleaned, lower-cased name is taken get up to four characters of their id as a
    // suffix. Replacing the files also removes i1 and i2, which the size check below relies on.
    files = {
        file("g1", {"p1"}, {{"b2y7", "Week 1", "p1"}}),
        file("g2", {"p1"}, {{"a9x0", "Week 1", "p1"}}),
        file("g3", {"p1"}, {{"abc", "week 1", "p1"}}),
        file("g4", {"p1"}, {{"c1", "A<B", "p1"}, {"c2", "A>B", "p1"}}),
        // The same title in another flow is no clash.
        file("g5", {"n1"}, {{"d1", "Week 1", "n1"}}),
        // The suffix takes whole characters of an id that is not ASCII.
        file("g7", {"n1"}, {{"\u00e9\u00e8\u00ea\u00eb\u00e9", "Week 1", "n1"}}),
        // A file with a home names only its home item, never its other items.
        file("g6", {"p1"}, {{"e1", "Hidden", "p1"}}, SHome{"p1", "e2", "Shown"}),
    };
    PlaceFolders index = build_place_folders(state);
    const std::pair<std::string, std::string> want[] = {
        {"a9x0", "Week 1"}, {"b2y7", "Week 1 (b2y7)"}, {"abc", "week 1 (abc)"}, {"c1", "A_B"},
        {"c2", "A_B (c2)"}, {"d1", "Week 1"},         {"e2", "Shown"},
        {"\u00e9\u00e8\u00ea\u00eb\u00e9", "Week 1 (\u00e9\u00e8\u00ea\u00eb)"},
    };
    for (const auto& [id, name] : want) EXPECT_EQ(index.item_folder_names[id], name) << id;
    // The lookup by id proves only that the wanted names are there; this and the size check prove
    // that no further item was named.
    EXPECT_FALSE(index.item_folder_names.contains("e1"));
    EXPECT_EQ(index.item_folder_names.size(), std::size(want));
    EXPECT_EQ(place_of_path(index, "Team/Plans/Week 1 (b2y7)/x")->item, "b2y7");
    // The lower-case path belongs to a9x0, not to abc whose title is spelled that way, because
    // abc's folder carries a suffix.
    EXPECT_EQ(place_of_path(index, "Team/Plans/week 1/x")->item, "a9x0");
    EXPECT_EQ(place_of_path(index, "Team/Notes/Week 1/x")->item, "d1");
}

TEST(PlaceFolders, WorkspacesOfOneFolderNameShareItsFirstOwner) {
    SState state = team_state();
    SWorkspace upper = state.workspaces[0];
    upper.id = "w2";
    // "Team" and "TEAM" are the same folder once lower-cased, so a path under either spelling is
    // looked up in workspace 0 alone.
    upper.name = "TEAM";
    upper.flows = {{"q1", "Plans", false}};
    // The second workspace names an item the first one named already: the first name stays.
    upper.files = {file("h1", {"q1"}, {{"i1", "Other title", "q1"}})};
    state.workspaces.push_back(upper);
    PlaceFolders index = build_place_folders(state);
    EXPECT_EQ(find_place_for_path(index, "TEAM/x"), (PathPlace{0, ""}));
    EXPECT_EQ(find_place_for_path(index, "TEAM/Plans/x"), (PathPlace{0, "p1"}));
    // The way out is not merged: workspace 1 keeps its own spelling and its own flow. Its folder
    // therefore does not lead back to it, since the path "TEAM/Plans/x" above gives p1 and not q1.
    EXPECT_EQ(folder_for_place(index, 1, "q1", ""), "TEAM/Plans");
    EXPECT_EQ(folder_for_place(index, 0, "p1", ""), "Team/Plans");
    EXPECT_EQ(index.item_folder_names["i1"], "Week 1");
}

TEST(PlaceFolders, GivesTheFolderOfAPlace) {
    SState state = team_state();
    // The colon, the slash and the question mark each turn into "_" in a folder name. An unchanged
    // slash would split the workspace into two path parts and shift the flow and item behind it.
    state.workspaces[0].name = "Team: A/B";
    state.unfiled = "No flow?";
    PlaceFolders index = build_place_folders(state);
    struct Case {
        std::size_t workspace;
        std::string_view flow, item, folder;
    };
    // An unknown item falls back to the flow's folder, and an unknown or empty flow to the unfiled
    // folder, where the item is dropped. The item is not checked against the flow: n1 with i1
    // gives "Notes/Week 1", although reading that path back finds n1 without an item.
    const Case cases[] = {
        {0, "p1", "i1", "Team_ A_B/Plans/Week 1"},
        {0, "p1", "", "Team_ A_B/Plans"},
        {0, "p1", "unknown", "Team_ A_B/Plans"},
        {0, "n1", "i1", "Team_ A_B/Notes/Week 1"},
        {0, "zz", "i1", "Team_ A_B/No flow_"},
        {0, "", "i1", "Team_ A_B/No flow_"},
        {0, "", "", "Team_ A_B/No flow_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_for_place(index, c.workspace, c.flow, c.item), c.folder) << c.flow << " " << c.item;
    // The key is the cleaned name in lower case, which is why "no FLOW_" is found below.
    EXPECT_EQ(index.unfiled_key, "no flow_");
    // The folders of places are found again as those places.
    EXPECT_EQ(place_of_path(index, "Team_ A_B/Plans/Week 1/x.txt"), (PathItemPlace{"p1", 0, "i1"}));
    EXPECT_EQ(place_of_path(index, "Team_ A_B/no FLOW_/x.txt"), (PathItemPlace{"", 0, ""}));
}

// The folders a platform name gives, as the downloads name them too (ChooseLocalPath's
// table): never the store's own folder, one folder for every blank name, and a folder name
// that a second cleaning leaves as it is.
struct NameCase {
    std::string name, folder;
};
// With the space and the "b" this makes 151 characters. The cut at 150 takes the "b", and dropping
// the space at the end leaves these 149.
const std::string k149 = std::string(149, 'a');
// Only the whole name counts as the store's, in any case and after blanks and dots around it are
// gone; a longer name that merely begins with it stays. Blank includes the ideographic and the
// no-break space.
const NameCase kPlaceNames[] = {
    {".weftlane", "_weftlane"},
    {".WEFTLANE", "_WEFTLANE"},
    {" .weftlane. ", "_weftlane"},
    {"_weftlane", "_weftlane"},
    {".weftlane-old", ".weftlane-old"},
    {"manifest.json.tmp", "manifest.json.tmp"},
    {"manifest.journal", "manifest.journal"},
    {"   ", "_"},
    {"\u3000\u00a0", "_"},
    {"", "_"},
    // Cut to 150 characters, the name ends in a space that a second cleaning drops.
    {k149 + " b", k149},
    {"Plans", "Plans"},
};

TEST(PlaceFolders, PlatformNamesNeverNameTheStoreFolder) {
    for (const auto& c : kPlaceNames) {
        SState state;
        state.unfiled = "Unfiled";
        SWorkspace ws;
        ws.id = "w1";
        // Workspace, flow and item all carry the same name, so one path checks the cleaning at
        // each of the three levels.
        ws.name = c.name;
        ws.flows = {{"f1", c.name, false}};
        ws.files = {file("a", {"f1"}, {}, SHome{"f1", "i1", c.name})};
        state.workspaces.push_back(ws);
        const std::string& f = c.folder;
        PlaceFolders index = build_place_folders(state);
        EXPECT_EQ(folder_for_place(index, 0, "f1", "i1"), f + "/" + f + "/" + f) << c.name;
        EXPECT_EQ(folder_for_place(index, 0, "f1", ""), f + "/" + f) << c.name;
        // Each folder stands for its place again.
        EXPECT_EQ(place_of_path(index, f + "/" + f + "/" + f + "/x.txt"), (PathItemPlace{"f1", 0, "i1"})) << c.name;

        // The second round tries the same name as the unfiled folder, below a workspace with a
        // plain name. The index is built again from the changed state.
        state.unfiled = c.name;
        state.workspaces[0].name = "Team";
        index = build_place_folders(state);
        EXPECT_EQ(folder_for_place(index, 0, "", ""), "Team/" + f) << c.name;
        // Flow f1 still has this very name, so its folder and the unfiled one coincide; the path
        // then stands for the unfiled place.
        EXPECT_EQ(place_of_path(index, "Team/" + f + "/x.txt"), (PathItemPlace{"", 0, ""})) << c.name;
    }
}

TEST(PlaceFolders, HomePlaceOfAFile) {
    struct Case {
        const char* what;
        SFile file;
        FlowItem home;
    };
    // A home, if there is one, decides alone, and without a flow it gives nothing, even when the
    // file lists flows or the home names an item. Without a home the first listed item counts
    // before the first flow: the items i2 and i1 give f2 and i2, although f1 is the first flow.
    const Case cases[] = {
        {"home", file("a", {"f2"}, {{"i9", "T", "f2"}}, SHome{"f1", "i1", "T"}), {"f1", "i1"}},
        {"home without flow", file("a", {"f2"}, {}, SHome{"", "i1", "T"}), {"", ""}},
        {"home without item", file("a", {}, {}, SHome{"f1", "", ""}), {"f1", ""}},
        {"first item", file("a", {"f1", "f2"}, {{"i2", "T", "f2"}, {"i1", "T", "f1"}}), {"f2", "i2"}},
        {"first flow", file("a", {"f1", "f2"}), {"f1", ""}},
        {"nowhere", file("a"), {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(home_place(c.file), c.home) << c.what;
}

TEST(PlaceFolders, LowerCaseIsFullUnicode) {
    // The sharp s is a lower-case letter already and stays one letter.
    EXPECT_EQ(unicode_lower("ÄRGER Straße"), "ärger straße");
    // A capital sigma at the end of a word becomes the final form.
    EXPECT_EQ(unicode_lower("\u039F\u0394\u039F\u03A3 \u03A3\u0391"), "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1");
    EXPECT_EQ(unicode_lower("Plain ASCII"), "plain ascii");
}

TEST(KeepModes, EffectiveModeOfFlowsAndUnfiledPlaces) {
    SState state = team_state();
    struct Case {
        const char* what;
        std::map<std::string, Keep> flows;
        std::string_view flow;
        Keep keep;
    };
    // The first mode found wins: the place's own, then that of its workspace under "ws:" and its
    // id, then always for a pinned flow, then opened. The unfiled place has its own mode under
    // "unfiled:" and the workspace id, and no flow inherits it.
    const Case cases[] = {
        {"plain flow", {}, "p1", Keep::opened},
        {"pinned flow", {}, "n1", Keep::always},
        {"unknown flow", {}, "zz", Keep::opened},
        {"unfiled", {}, "", Keep::opened},
        {"own mode", {{"p1", Keep::online}}, "p1", Keep::online},
        {"workspace mode over pinned", {{"ws:w1", Keep::online}}, "n1", Keep::online},
        {"own mode over workspace", {{"ws:w1", Keep::online}, {"p1", Keep::always}}, "p1", Keep::always},
        {"workspace mode for unfiled", {{"ws:w1", Keep::online}}, "", Keep::online},
        {"unfiled mode", {{"ws:w1", Keep::online}, {"unfiled:w1", Keep::always}}, "", Keep::always},
        {"unfiled mode is no flow's", {{"unfiled:w1", Keep::online}}, "p1", Keep::opened},
    };
    for (const auto& c : cases) {
        Config config;
        config.flows = c.flows;
        EXPECT_EQ(effective_keep(config, state, 0, c.flow), c.keep) << c.what;
    }
}

TEST(KeepModes, ModeOfAPlatformFile) {
    SState state = team_state();
    state.workspaces[0].flows.push_back({"b1", "B", false});
    const std::map<std::string, Keep> modes = {
        {"p1", Keep::online}, {"b1", Keep::always}, {"i_on", Keep::online}, {"i_al", Keep::always},
    };
    struct Case {
        const char* what;
        std::map<std::string, Keep> flows;
        SFile file;
        Keep keep;
    };
    // With several places the strongest mode wins, always before opened before online, so a file
    // is online only if each place that counts is. An online p1 and a b1 without a mode give
    // opened. A home replaces the listed flows: b1 is always, yet the home item i_on makes the
    // file online. In the row on items that count only through flows, following the item to p1
    // would give opened.
    const Case cases[] = {
        {"online and always flows", modes, file("a", {"p1", "b1"}), Keep::always},
        {"both online", {{"p1", Keep::online}, {"b1", Keep::online}}, file("a", {"p1", "b1"}), Keep::online},
        {"online and opened", {{"p1", Keep::online}}, file("a", {"p1", "b1"}), Keep::opened},
        {"items always and online", modes, file("a", {"p1"}, {{"i_on", "T", "p1"}, {"i_al", "T", "p1"}}),
         Keep::always},
        {"item without own mode follows its flow", modes, file("a", {"p1"}, {{"i_x", "T", "p1"}}), Keep::online},
        {"home item decides", modes, file("a", {"b1"}, {}, SHome{"p1", "i_on", "T"}), Keep::online},
        {"home flow decides", modes, file("a", {"b1"}, {}, SHome{"p1", "", ""}), Keep::online},
        {"home without flow is unfiled", {{"unfiled:w1", Keep::always}}, file("a", {"p1"}, {}, SHome{"", "i_on", "T"}),
         Keep::always},
        {"items count only through flows", {{"unfiled:w1", Keep::online}}, file("a", {}, {{"i_al", "T", "p1"}}),
         Keep::online},
        {"unfiled default", {}, file("a"), Keep::opened},
        {"pinned flow", {}, file("a", {"n1"}), Keep::always},
    };
    for (const auto& c : cases) {
        Config config;
        config.flows = c.flows;
        EXPECT_EQ(keep_for_server_file(config, state, 0, c.file), c.keep) << c.what;
    }
}

TEST(KeepModes, PlacesListOrderCountsAndModes) {
    SState state;
    state.unfiled = "Unfiled";
    SWorkspace ws;
    ws.id = "w1";
    ws.name = "Team";
    ws.flows = {{"fb", "beta", false}, {"fA", "Alpha", true}, {"fa", "alpha", false}};
    // x1 is in two flows, so its 10 bytes count in both fb and fa but only once in the workspace:
    // 10 + 100 + 1000 = 1110. Item i2 is in x1 and x2, which makes 110 bytes, and it keeps the
    // title x1 gave it.
    ws.files = {
        file("x1", {"fb", "fa"}, {{"i2", "week", "fb"}, {"i1", "Zed", "fb"}}, std::nullopt, 10),
        // Listed twice in one flow, it still counts once there.
        file("x2", {"fb", "fb"}, {{"i2", "later title", "fb"}, {"i3", "Week", "fb"}}, std::nullopt, 100),
        file("x3", {}, {}, std::nullopt, 1000),
    };
    // A workspace without flows or files still gets its own row and an unfiled row, both with zero
    // counts.
    SWorkspace empty;
    empty.id = "w2";
    empty.name = "Empty";
    state.workspaces = {ws, empty};
    Config config;
    // Only these two keys make a row explicit; the other rows of w1 inherit online, even the
    // pinned fA.
    config.flows = {{"ws:w1", Keep::online}, {"i1", Keep::always}};

    struct Row {
        std::string key, kind, parent, name, flow;
        Keep keep;
        bool is_explicit;
        std::uint32_t files;
        std::uint64_t bytes;
    };
    const std::vector<Row> want = {
        {"ws:w1", "ws", "", "Team", "", Keep::online, true, 3, 1110},
        {"fA", "flow", "ws:w1", "Alpha", "fA", Keep::online, false, 0, 0},
        {"fa", "flow", "ws:w1", "alpha", "fa", Keep::online, false, 1, 10},
        {"fb", "flow", "ws:w1", "beta", "fb", Keep::online, false, 2, 110},
        // By lower-case title (a prefix first); equal titles keep the order of their ids.
        {"i2", "item", "fb", "week", "fb", Keep::online, false, 2, 110},
        {"i3", "item", "fb", "Week", "fb", Keep::online, false, 1, 100},
        {"i1", "item", "fb", "Zed", "fb", Keep::always, true, 1, 10},
        {"unfiled:w1", "unfiled", "ws:w1", "Unfiled", "", Keep::online, false, 1, 1000},
        {"ws:w2", "ws", "", "Empty", "", Keep::opened, false, 0, 0},
        {"unfiled:w2", "unfiled", "ws:w2", "Unfiled", "", Keep::opened, false, 0, 0},
    };
    auto places = build_places(state, config);
    // The sizes must match before the loop uses one index for both lists.
    ASSERT_EQ(places.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const SyncPlace& p = places[i];
        const Row& r = want[i];
        EXPECT_EQ(p.key, r.key) << i;
        EXPECT_EQ(p.kind, r.kind) << r.key;
        EXPECT_EQ(p.parent, r.parent) << r.key;
        EXPECT_EQ(p.name, r.name) << r.key;
        EXPECT_EQ(p.flow, r.flow) << r.key;
        EXPECT_EQ(p.keep, r.keep) << r.key;
        EXPECT_EQ(p.is_explicit, r.is_explicit) << r.key;
        EXPECT_EQ(p.files, r.files) << r.key;
        EXPECT_EQ(p.bytes, r.bytes) << r.key;
        // Rows 0 to 7 belong to w1 and the last two to w2, so a row added to the table above moves
        // this border.
        EXPECT_EQ(p.workspace, i < 8 ? "Team" : "Empty") << r.key;
        EXPECT_EQ(p.org, i < 8 ? "w1" : "w2") << r.key;
        EXPECT_EQ(p.pinned, r.key == "fA") << r.key;
    }

    // Without explicit modes a pinned flow is kept and everything else is opened.
    places = build_places(state, Config{});
    EXPECT_EQ(places[1].keep, Keep::always);
    for (std::size_t i = 0; i < places.size(); ++i)
        if (i != 1) {
            EXPECT_EQ(places[i].keep, Keep::opened) << places[i].key;
        }
}

TEST(RecentlyModified, CountsTheLastFiveSecondsAndTheFuture) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t mtime, now;
        bool recent;
    };
    // An age of 4 seconds is recent and one of 5 is not. The rows with the extreme values catch
    // arithmetic that overflows: now minus the smallest time does not fit into 64 signed bits, nor
    // does the largest time plus five.
    const Case cases[] = {
        {100, 100, true}, {96, 100, true},  {95, 100, false}, {0, 100, false},
        {200, 100, true}, {lo, 100, false}, {hi, -100, true}, {hi, 0, true},
    };
    for (auto c : cases) EXPECT_EQ(recently_modified(c.mtime, c.now), c.recent) << c.mtime << " at " << c.now;
    // Without a second argument the current time is used. Ages of 1 and 60 seconds stay clear of
    // the limit, so a clock tick between the two readings does not change the result.
    EXPECT_TRUE(recently_modified(unix_seconds_now() - 1));
    EXPECT_FALSE(recently_modified(unix_seconds_now() - 60));
}
