// Whole passes over two workspaces: the first sync, then what the user does in the folder
// (edits, deletions, renames and moves) and the conflicts it meets.
#include "sync/pass_scenario.h"

using namespace wl;
using namespace wl::test;
using nlohmann::json;

TEST_F(PassScenario, FirstSyncOfTwoWorkspacesFetchesWhatIsKept) {
    first_sync();
    const std::map<std::string, std::string> want = {
        {"Team/Plans/plan.txt", "plan a"},    {"Team/Plans/Week 1/week.txt", "week one"},
        {"Team/Unfiled/loose.txt", "loose"},  {"Lab/Experiments/run.txt", "run 1"},
        {"Lab/Unfiled/readme.md", "# Lab"},   {"Lab/Unfiled/a_b_.txt", "forbidden"},
    };
    EXPECT_EQ(tree(), want);
    auto m = manifest();
    EXPECT_EQ(m.entries.size(), 6u);
    EXPECT_FALSE(m.entries.contains("a3"));  // Notes is opened, and files on demand are off
    struct Place {
        std::string id, rel, org, flow, item;
    };
    const Place places[] = {
        {"a1", "Team/Plans/plan.txt", "w1", "p1", ""},      {"a2", "Team/Plans/Week 1/week.txt", "w1", "p1", "i1"},
        {"a4", "Team/Unfiled/loose.txt", "w1", "", ""},     {"b1", "Lab/Experiments/run.txt", "w2", "e1", ""},
        {"b3", "Lab/Unfiled/a_b_.txt", "w2", "", ""},
    };
    for (const auto& p : places) {
        const auto& e = m.entries[p.id];
        EXPECT_EQ(e.rel, p.rel) << p.id;
        EXPECT_EQ(e.org, p.org) << p.id;
        EXPECT_EQ(e.flow, p.flow) << p.id;
        EXPECT_EQ(e.item, p.item) << p.id;
        EXPECT_EQ(e.version, "v1") << p.id;
    }
    expect_in_step();

    auto s = status();
    EXPECT_TRUE(s.problems.empty());
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.places.size(), 9u);  // Team, Plans, Week 1, Notes, its unfiled; Lab, two flows, its unfiled
    auto model = api.model();
    EXPECT_TRUE(model.file_ops.empty());
    EXPECT_TRUE(model.registrations.empty());

    // Nothing changed on either side: a second pass only asks for the state.
    s = cycle();
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.fetched, 0u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_EQ(tree(), want);
}

TEST_F(PassScenario, ALocalEditIsUploaded) {
    first_sync();
    write(root / "Team/Unfiled/loose.txt", "loose, edited here");
    age(root / "Team/Unfiled/loose.txt");
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_EQ(s.sent, 1u);
    EXPECT_TRUE(s.problems.empty());
    auto f = platform_file("a4");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->content, "loose, edited here");
    EXPECT_NE(f->version, "v1");
    EXPECT_EQ(manifest().entries["a4"].version, f->version);
    EXPECT_EQ(api.model().files.size(), 7u);  // a new version, not a new file
    expect_in_step();
    ASSERT_FALSE(s.recent.empty());
    EXPECT_EQ(s.recent.front().rel, "Team/Unfiled/loose.txt");
}

TEST_F(PassScenario, AnEditSavedAMomentAgoWaits) {
    first_sync();
    write(root / "Team/Unfiled/loose.txt", "still typing");
    auto s = cycle();
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(platform_file("a4")->content, "loose");
}

TEST_F(PassScenario, BothChangedKeepsBothAndSendsTheCopy) {
    first_sync();
    write(root / "Team/Plans/plan.txt", "plan, my version");
    age(root / "Team/Plans/plan.txt");
    api.with([](FakeSyncModel& m) {
        m.files[0].content = "plan, their version";
        m.files[0].version = "v9";
    });
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    const std::string copy = "plan (Test's copy).txt";
    EXPECT_EQ(s.problems, (std::vector<std::string>{"plan.txt: changed here and in Weftlane; both kept (" + copy + ")"}));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].tag, "sync:both:Team/Plans/" + copy);
    EXPECT_EQ(toasts[0].title, "plan.txt was changed by someone else too");
    EXPECT_EQ(toasts[0].body, "Both are kept: theirs as plan.txt, yours as \"" + copy +
                                  "\". Compare them and keep what you need.");
    EXPECT_EQ(toasts[0].reveal, (root / "Team/Plans" / copy).string());

    // Here: the platform's version in place, the user's beside it.
    EXPECT_EQ(slurp(root / "Team/Plans/plan.txt"), "plan, their version");
    EXPECT_EQ(slurp(root / "Team/Plans" / copy), "plan, my version");
    EXPECT_EQ(manifest().entries["a1"].version, "v9");
    // There: the copy is a new file of the same flow; the platform's file is untouched.
    auto copies = platform_files_named(copy);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].content, "plan, my version");
    EXPECT_EQ(copies[0].workspace, "w1");
    EXPECT_EQ(copies[0].flows, (std::vector<std::string>{"p1"}));
    EXPECT_EQ(platform_file("a1")->content, "plan, their version");
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(s.fetched, 1u);
    expect_in_step();

    // The next pass has nothing left to do, and shows nothing again.
    server.clear_requests();
    s = cycle();
    EXPECT_TRUE(s.problems.empty());
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(PassScenario, ARefusedRegistrationGivesTheReadOnlyTexts) {
    first_sync();
    write(root / "Team/Plans/plan.txt", "plan, my version");
    age(root / "Team/Plans/plan.txt");
    // The announce comes first on that path: it goes through, the registration is refused.
    server.set_fault("/api/files/upload",
                     {.status = 403, .skip_handler = true, .body = "not yours", .times = 1, .after = 1});
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    const std::string copy = "plan (Test's copy).txt";
    EXPECT_EQ(s.problems, (std::vector<std::string>{"plan.txt: you may not change it in Weftlane; your version is kept as " +
                                                    copy}));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].tag, "sync:ro:Team/Plans/" + copy);
    EXPECT_EQ(toasts[0].title, "You may not change plan.txt");
    EXPECT_EQ(toasts[0].body, "Your version is kept beside it as \"" + copy + "\".");

    EXPECT_EQ(slurp(root / "Team/Plans/plan.txt"), "plan a");
    EXPECT_EQ(slurp(root / "Team/Plans" / copy), "plan, my version");
    auto a1 = platform_file("a1");
    EXPECT_EQ(a1->content, "plan a");
    EXPECT_EQ(a1->version, "v1");
    ASSERT_EQ(platform_files_named(copy).size(), 1u);
    EXPECT_EQ(platform_files_named(copy)[0].content, "plan, my version");
    expect_in_step();
}

TEST_F(PassScenario, ALocalDeleteSendsNoRequest) {
    first_sync();
    fs::remove(root / "Team/Plans/plan.txt");
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_TRUE(s.problems.empty());
    EXPECT_FALSE(fs::exists(root / "Team/Plans/plan.txt"));
    auto m = manifest();
    ASSERT_TRUE(m.entries.contains("a1"));
    EXPECT_EQ(m.entries["a1"].keep, localstore::Keep::online);
    EXPECT_EQ(platform_file("a1")->content, "plan a");

    // It stays freed: the next pass neither fetches it back nor deletes it there.
    s = cycle();
    EXPECT_EQ(s.fetched, 0u);
    EXPECT_FALSE(fs::exists(root / "Team/Plans/plan.txt"));
    EXPECT_TRUE(platform_file("a1"));
    expect_in_step();
}

TEST_F(PassScenario, LocalRenamesAndMovesAreSentAsSuch) {
    first_sync();
    struct Case {
        const char* what;
        std::string id, from, to;
        std::vector<json> ops;
        std::string name;
        std::vector<std::string> flows;
    };
    const Case cases[] = {
        {"rename",
         "a1",
         "Team/Plans/plan.txt",
         "Team/Plans/plan 2.txt",
         {{{"op", "rename"}, {"entry", "a1"}, {"name", "plan 2.txt"}}},
         "plan 2.txt",
         {"p1"}},
        {"move",
         "a1",
         "Team/Plans/plan 2.txt",
         "Team/Notes/plan 2.txt",
         {{{"op", "move"}, {"entry", "a1"}, {"from", "p1"}, {"to", "n1"}, {"from_item", ""}, {"to_item", ""}}},
         "plan 2.txt",
         {"n1"}},
        {"move into an item",
         "a1",
         "Team/Notes/plan 2.txt",
         "Team/Plans/Week 1/plan 2.txt",
         {{{"op", "move"}, {"entry", "a1"}, {"from", "n1"}, {"to", "p1"}, {"from_item", ""}, {"to_item", "i1"}}},
         "plan 2.txt",
         {"p1"}},
        {"move and rename",
         "a2",
         "Team/Plans/Week 1/week.txt",
         "Team/Notes/week done.txt",
         {{{"op", "move"}, {"entry", "a2"}, {"from", "p1"}, {"to", "n1"}, {"from_item", "i1"}, {"to_item", ""}},
          {{"op", "rename"}, {"entry", "a2"}, {"name", "week done.txt"}}},
         "week done.txt",
         {"n1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = slurp(root / c.from);
        fs::create_directories((root / c.to).parent_path());
        fs::rename(root / c.from, root / c.to);
        age(root / c.to);
        server.clear_requests();
        const std::size_t ops_before = api.model().file_ops.size();
        auto s = cycle();
        EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
        EXPECT_TRUE(s.problems.empty());
        EXPECT_EQ(s.sent, 1u);
        auto model = api.model();
        std::vector<json> ops(model.file_ops.begin() + static_cast<std::ptrdiff_t>(ops_before), model.file_ops.end());
        EXPECT_EQ(ops, c.ops);
        EXPECT_TRUE(model.registrations.empty()) << "the file is not sent again";
        auto f = platform_file(c.id);
        EXPECT_EQ(f->name, c.name);
        EXPECT_EQ(f->flows, c.flows);
        EXPECT_EQ(manifest().entries[c.id].rel, c.to);
        EXPECT_EQ(slurp(root / c.to), content);
        ASSERT_FALSE(s.recent.empty());
        EXPECT_EQ(s.recent.front().rel, c.to);
        EXPECT_EQ(s.recent.front().what, "moved");
        expect_in_step();
    }
    // The platform now says what the folder says: a further pass moves nothing back.
    server.clear_requests();
    auto before = tree();
    cycle();
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(api.model().files.size(), 7u);
}

TEST_F(PassScenario, AMoveIntoAnotherWorkspaceIsANewFileThere) {
    first_sync();
    fs::rename(root / "Team/Plans/plan.txt", root / "Lab/Experiments/plan.txt");
    age(root / "Lab/Experiments/plan.txt");
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    auto model = api.model();
    for (const auto& op : model.file_ops) EXPECT_NE(op.value("op", ""), "move");
    // There: the old file stays where it was; a new one in the other workspace's flow.
    EXPECT_EQ(platform_file("a1")->workspace, "w1");
    auto sent = platform_files_named("plan.txt");
    ASSERT_EQ(sent.size(), 2u);
    const FakeFile& fresh = sent[0].id == "a1" ? sent[1] : sent[0];
    EXPECT_EQ(fresh.workspace, "w2");
    EXPECT_EQ(fresh.flows, (std::vector<std::string>{"e1"}));
    EXPECT_EQ(fresh.content, "plan a");
    // Here: the old entry is freed (no file), the new one recorded at the new path.
    auto m = manifest();
    EXPECT_EQ(m.entries["a1"].keep, localstore::Keep::online);
    ASSERT_TRUE(m.entries.contains(fresh.id));
    EXPECT_EQ(m.entries[fresh.id].rel, "Lab/Experiments/plan.txt");
    EXPECT_EQ(m.entries[fresh.id].org, "w2");
    EXPECT_FALSE(fs::exists(root / "Team/Plans/plan.txt"));
    expect_in_step();
}

// This folder keeps case apart: a rename by case only is a rename, and two names that differ
// only in case are two files, on either side.
TEST_F(PassScenario, NamesThatDifferOnlyInCaseAreFilesOfTheirOwn) {
    first_sync();
    api.with([](FakeSyncModel& m) {
        m.files.push_back({.id = "c1", .workspace = "w1", .name = "notes.txt", .content = "notes", .flows = {"p1"}});
        m.files.push_back({.id = "c2", .workspace = "w2", .name = "a.txt", .content = "theirs", .flows = {"e1"}});
    });
    ASSERT_EQ(cycle().fetched, 2u);

    fs::rename(root / "Team/Plans/notes.txt", root / "Team/Plans/Notes.txt");
    age(root / "Team/Plans/Notes.txt");
    const std::size_t ops_before = api.model().file_ops.size();
    auto s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_TRUE(s.problems.empty());
    auto model = api.model();
    EXPECT_EQ(std::vector<json>(model.file_ops.begin() + static_cast<std::ptrdiff_t>(ops_before), model.file_ops.end()),
              (std::vector<json>{{{"op", "rename"}, {"entry", "c1"}, {"name", "Notes.txt"}}}));
    EXPECT_TRUE(model.registrations.empty()) << "the file is not sent again";
    EXPECT_EQ(platform_file("c1")->name, "Notes.txt");
    EXPECT_EQ(manifest().entries["c1"].rel, "Team/Plans/Notes.txt");
    EXPECT_NE(manifest().entries["c1"].keep, localstore::Keep::online);
    expect_in_step();

    // Its later edits reach the platform as new versions of the same file.
    write(root / "Team/Plans/Notes.txt", "notes, edited");
    age(root / "Team/Plans/Notes.txt");
    s = cycle();
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(platform_file("c1")->content, "notes, edited");
    EXPECT_EQ(platform_files_named("Notes.txt").size(), 1u);

    // A new file here beside a.txt, and one there beside Notes.txt.
    write(root / "Lab/Experiments/A.txt", "mine");
    age(root / "Lab/Experiments/A.txt");
    api.with([](FakeSyncModel& m) {
        m.files.push_back({.id = "c3", .workspace = "w1", .name = "NOTES.txt", .content = "loud", .flows = {"p1"}});
    });
    s = cycle();
    EXPECT_EQ(s.state, "idle") << s.last_error.value_or("");
    EXPECT_TRUE(s.problems.empty());
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(s.fetched, 1u);
    auto sent = platform_files_named("A.txt");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, "mine");
    EXPECT_EQ(sent[0].flows, (std::vector<std::string>{"e1"}));
    EXPECT_EQ(platform_file("c2")->content, "theirs");
    auto files = tree();
    EXPECT_EQ(files["Lab/Experiments/a.txt"], "theirs");
    EXPECT_EQ(files["Lab/Experiments/A.txt"], "mine");
    EXPECT_EQ(files["Team/Plans/Notes.txt"], "notes, edited");
    EXPECT_EQ(files["Team/Plans/NOTES.txt"], "loud");
    expect_in_step();

    // The platform now says what the folder says: nothing moves or goes again.
    server.clear_requests();
    const auto before = tree();
    cycle();
    EXPECT_TRUE(exchange_requests().empty());
    EXPECT_EQ(tree(), before);
}

// The counts and recent files change once a file but are shown at most every
// `status_every`: whatever the spacing, the record is exact at every step and the last
// showing of the pass is the whole of it.
TEST_F(PassScenario, APassShowsItsCountsTogetherAndEndsWithTheWholeStatus) {
    constexpr std::uint32_t kFiles = 40;
    struct Case {
        std::chrono::steady_clock::duration every;
        bool each_count_shown;
    };
    const Case cases[] = {{std::chrono::seconds(0), true}, {std::chrono::hours(1), false}};
    int round = 0;
    for (const auto& c : cases) {
        // Each round adds files of its own: its pass fetches those, the earlier ones stay.
        const std::string tag = std::to_string(++round);
        api.with([&](FakeSyncModel& m) {
            m.workspaces = {{.id = "w1", .name = "Team", .folder = "d1", .flows = {{"p1", "Plans", true}}}};
            for (std::uint32_t i = 0; i < kFiles; ++i)
                m.files.push_back({.id = "f" + tag + "-" + std::to_string(i),
                                   .workspace = "w1",
                                   .name = "doc-" + tag + "-" + std::to_string(i) + ".txt",
                                   .content = "file " + tag + " " + std::to_string(i),
                                   .flows = {"p1"}});
        });
        sync->timings.status_every = c.every;
        std::vector<fw::Json> shown;
        sync->links.emit = [&](const fw::Json& j) { shown.push_back(j); };

        const auto final = cycle();
        ASSERT_EQ(final.state, "idle") << final.last_error.value_or("");
        ASSERT_EQ(final.fetched, kFiles);
        ASSERT_EQ(final.recent.size(), sync::kRecentItems);

        std::set<std::uint32_t> counts;
        const fw::Json* last_of_pass = nullptr;
        for (const auto& j : shown)
            if (j["state"] == "syncing") {
                counts.insert(j["fetched"].get<std::uint32_t>());
                last_of_pass = &j;
            }
        ASSERT_TRUE(last_of_pass);
        // The end of the last phase shows what its files changed.
        EXPECT_EQ((*last_of_pass)["fetched"], kFiles);
        EXPECT_EQ((*last_of_pass)["recent"], sync::status_json(final)["recent"]);
        EXPECT_TRUE(counts.contains(1)) << "the first file is shown at once";
        if (c.each_count_shown) EXPECT_EQ(counts.size(), kFiles + 1);  // 0 (the start), then every file
        else EXPECT_LT(counts.size(), kFiles / 4);
        EXPECT_EQ(shown.back(), sync::status_json(final));
        sync->links.emit = nullptr;
    }
}
