// Whole passes that follow the platform: renames, moves and removals made there, a
// workspace that goes away, and the folder's size limit.
#include "localfiles/local.h"
#include "sync/pass_scenario.h"

using namespace wl;
using namespace wl::test;

TEST_F(PassScenario, RemoteRenameMoveAndRemovalReachTheFolder) {
    first_sync();
    api.with([](FakeSyncModel& m) {
        for (auto& f : m.files) {
            if (f.id == "a1") f.name = "plan: final.txt";
            if (f.id == "b1") f.flows = {"e2"};
        }
        std::erase_if(m.files, [](const FakeFile& f) { return f.id == "b2"; });
    });
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_TRUE(s.problems.empty());
    const std::map<std::string, std::string> want = {
        {"Team/Plans/plan_ final.txt", "plan a"}, {"Team/Plans/Week 1/week.txt", "week one"},
        {"Team/Unfiled/loose.txt", "loose"},      {"Lab/Results/run.txt", "run 1"},
        {"Lab/Unfiled/a_b_.txt", "forbidden"},
    };
    EXPECT_EQ(tree(), want);
    auto m = manifest();
    EXPECT_FALSE(m.entries.contains("b2"));
    EXPECT_EQ(m.entries["a1"].rel, "Team/Plans/plan_ final.txt");
    EXPECT_EQ(m.entries["b1"].rel, "Lab/Results/run.txt");
    EXPECT_EQ(m.entries["b1"].flow, "e2");
    EXPECT_TRUE(std::ranges::any_of(s.recent, [](auto& r) { return r.rel == "Lab/Results/run.txt" && r.what == "moved"; }));
    // Following the platform sends nothing back to it.
    EXPECT_TRUE(exchange_requests().empty());
    expect_in_step();
}

TEST_F(PassScenario, AFileRemovedThereWithAnUnsentEditHereStays) {
    first_sync();
    write(root / "Lab/Unfiled/readme.md", "# Lab, edited a moment ago");
    api.with([](FakeSyncModel& m) { std::erase_if(m.files, [](const FakeFile& f) { return f.id == "b2"; }); });
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(slurp(root / "Lab/Unfiled/readme.md"), "# Lab, edited a moment ago");
    EXPECT_FALSE(manifest().entries.contains("b2"));

    // Once the edit settles it goes back to the platform as a new file.
    age(root / "Lab/Unfiled/readme.md");
    s = cycle();
    EXPECT_EQ(s.sent, 1u);
    auto sent = platform_files_named("readme.md");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].workspace, "w2");
    EXPECT_EQ(sent[0].content, "# Lab, edited a moment ago");
    expect_in_step();
}

TEST_F(PassScenario, AVanishedWorkspaceKeepsItsFiles) {
    first_sync();
    const auto before = tree();
    api.with([](FakeSyncModel& m) {
        std::erase_if(m.workspaces, [](auto& w) { return w.id == "w2"; });
        std::erase_if(m.files, [](const FakeFile& f) { return f.workspace == "w2"; });
    });
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(tree(), before);
    auto m = manifest();
    for (const char* id : {"b1", "b2", "b3"}) EXPECT_TRUE(m.entries.contains(id)) << id;
    EXPECT_TRUE(exchange_requests().empty());
    // Neither are its files sent as new ones to the workspace that is left.
    EXPECT_EQ(api.model().files.size(), 4u);
    expect_in_step();
}

TEST_F(PassScenario, TheSizeLimitStopsAWorkspaceAtItsBoundary) {
    // Team keeps three files of 10 bytes, Lab one of 5: a limit of 25 takes Team's first two
    // and Lab's, which fills the folder to the byte.
    api.with([](FakeSyncModel& m) {
        m.workspaces = {{.id = "w1", .name = "Team", .folder = "d1", .flows = {{"p1", "Plans", true}}},
                        {.id = "w2", .name = "Lab", .folder = "d2"}};
        m.files = {
            {.id = "a1", .workspace = "w1", .name = "one.txt", .content = "0123456789", .flows = {"p1"}},
            {.id = "a2", .workspace = "w1", .name = "two.txt", .content = "abcdefghij", .flows = {"p1"}},
            {.id = "a3", .workspace = "w1", .name = "three.txt", .content = "ABCDEFGHIJ", .flows = {"p1"}},
            {.id = "b1", .workspace = "w2", .name = "small.txt", .content = "small"},
        };
    });
    set_config([](sync::Config& c) { c.flows = {{"ws:w2", localstore::Keep::always}}; });
    ASSERT_TRUE(localfiles::with_store_set_limit(*registry.state<localfiles::Local>(), 25));

    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(s.fetched, 3u);
    const std::map<std::string, std::string> want = {
        {"Team/Plans/one.txt", "0123456789"}, {"Team/Plans/two.txt", "abcdefghij"}, {"Lab/Unfiled/small.txt", "small"}};
    EXPECT_EQ(tree(), want);
    EXPECT_EQ(s.problems, (std::vector<std::string>{"The folder is at its size limit; some files stay online only"}));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].tag, "sync:limit");
    EXPECT_EQ(toasts[0].title, "The Weftlane folder is full");
    EXPECT_EQ(toasts[0].body, "Some files stay online only. Free up space, or raise the limit in Folder sync settings.");
    EXPECT_EQ(toasts[0].reveal, std::nullopt);
    EXPECT_FALSE(manifest().entries.contains("a3"));
    expect_in_step();

    // One byte more of room is not enough; ten are.
    ASSERT_TRUE(localfiles::with_store_set_limit(*registry.state<localfiles::Local>(), 26));
    s = cycle();
    EXPECT_EQ(s.fetched, 0u);
    EXPECT_EQ(s.problems.size(), 1u);
    ASSERT_TRUE(localfiles::with_store_set_limit(*registry.state<localfiles::Local>(), 35));
    s = cycle();
    EXPECT_EQ(s.fetched, 1u);
    EXPECT_TRUE(s.problems.empty());
    EXPECT_EQ(slurp(root / "Team/Plans/three.txt"), "ABCDEFGHIJ");
    EXPECT_EQ(toasts.size(), 2u);  // the pass at 26 asked again; the application shows a tag once
    expect_in_step();
}
