// Whole passes over places whose platform names are hostile to the folder: the store's own
// folder name, the names of the store's files, blank names and a name that its cleaning
// cuts. Downloads and the moves that follow the platform must agree on every folder.
#include "localfiles/local.h"
#include "sync/pass_scenario.h"

using namespace wl;
using namespace wl::test;

namespace {

const std::string kLongTitle = std::string(149, 'a') + " b";  // cut to 150, it ends in a space

// Every directory below the store folder, which holds only the store's own files.
std::vector<std::string> folders_in_store(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& d : fs::recursive_directory_iterator(root / ".weftlane"))
        if (d.is_directory()) out.push_back(d.path().filename().string());
    return out;
}

}  // namespace

TEST_F(PassScenario, PlatformNamesNeverLeadIntoTheStoreFolder) {
    api.with([](FakeSyncModel& m) {
        m.workspaces = {
            {.id = "w1",
             .name = ".weftlane",
             .folder = "d1",
             .flows = {{"f1", "manifest.json.tmp"}, {"f2", "manifest.journal"}, {"f3", "   "}, {"f4", ".weftlane"}}},
            {.id = "w2", .name = "   ", .folder = "d2", .flows = {{"g1", ".WEFTLANE"}}},
        };
        m.files = {
            {.id = "a1", .workspace = "w1", .name = "one.txt", .content = "1", .flows = {"f1"}},
            {.id = "a2", .workspace = "w1", .name = "two.txt", .content = "2", .flows = {"f2"}},
            {.id = "a3", .workspace = "w1", .name = "three.txt", .content = "3", .flows = {"f3"}},
            {.id = "a4",
             .workspace = "w1",
             .name = "four.txt",
             .content = "4",
             .flows = {"f1"},
             .items = {{"i1", ".weftlane", "f1"}}},
            {.id = "a5", .workspace = "w1", .name = "five.txt", .content = "5", .flows = {"f4"}},
            {.id = "a6",
             .workspace = "w1",
             .name = "six.txt",
             .content = "6",
             .flows = {"f1"},
             .items = {{"i2", kLongTitle, "f1"}}},
            {.id = "a7", .workspace = "w1", .name = "seven.txt", .content = "7"},
            {.id = "b1", .workspace = "w2", .name = "eight.txt", .content = "8", .flows = {"g1"}},
            {.id = "b2", .workspace = "w2", .name = "nine.txt", .content = "9"},
        };
    });
    set_config([](sync::Config& c) {
        c.flows = {{"ws:w1", localstore::Keep::always}, {"ws:w2", localstore::Keep::always}};
    });
    const std::string a149(149, 'a');
    const std::map<std::string, std::string> want = {
        {"_weftlane/manifest.json.tmp/one.txt", "1"},
        {"_weftlane/manifest.journal/two.txt", "2"},
        {"_weftlane/_/three.txt", "3"},  // a blank flow's folder, not the unfiled one
        {"_weftlane/manifest.json.tmp/_weftlane/four.txt", "4"},
        {"_weftlane/_weftlane/five.txt", "5"},
        {"_weftlane/manifest.json.tmp/" + a149 + "/six.txt", "6"},
        {"_weftlane/Unfiled/seven.txt", "7"},
        {"_/_WEFTLANE/eight.txt", "8"},
        {"_/Unfiled/nine.txt", "9"},
    };

    auto s = cycle();
    ASSERT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(s.fetched, 9u);
    EXPECT_EQ(tree(), want);
    server.clear_requests();

    // The next pass finds every file in its place's folder: nothing moves, nothing is sent.
    s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_TRUE(s.problems.empty());
    EXPECT_FALSE(std::ranges::any_of(s.recent, [](auto& r) { return r.what == "moved"; }));
    EXPECT_EQ(tree(), want);
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_TRUE(folders_in_store(root).empty());
    expect_in_step();

    // The record goes on saving.
    api.with([](FakeSyncModel& m) {
        m.files.push_back({.id = "a8", .workspace = "w1", .name = "ten.txt", .content = "10", .flows = {"f2"}});
    });
    s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(s.fetched, 1u);
    EXPECT_EQ(manifest().entries["a8"].rel, "_weftlane/manifest.journal/ten.txt");
    EXPECT_TRUE(folders_in_store(root).empty());
    expect_in_step();
}
