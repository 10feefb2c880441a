// The downloads of a pass against the fake platform on loopback: which files are fetched,
// the folder's size limit, online-only entries and placeholders, and what a failed, cut or
// wrong download leaves behind (nothing in place, tried again at the next pass).
#include "localfiles/accessors.h"
#include "localstore/hash.h"
#include "localstore/keep.h"
#include "sync/pass_platform_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace wl;
using namespace wl::test;

namespace {

// "Pinned" flows are kept always unless the configuration says otherwise; "Later" is kept
// opened: its files are fetched only once they have an entry here.
const fakes::FakeWorkspace kOne{.id = "w1", .name = "One", .flows = {{"f1", "Pinned", true}, {"f2", "Later"}}};
const fakes::FakeWorkspace kTwo{.id = "w2", .name = "Two", .flows = {{"g1", "Pinned", true}}};

fakes::FakeFile file(std::string id, std::string content, std::string flow = "f1", std::string workspace = "w1") {
    return {.id = id, .workspace = workspace, .name = id + ".txt", .content = content, .flows = {flow}};
}

struct FetchSetup : PassSetup {
    FetchSetup() : PassSetup(true) {}

    // follow_platform fills the listed entries before the downloads in a pass.
    sync::SyncResult<void> pass_once() {
        auto& p = begin();
        if (auto r = sync::follow_platform(p); !r) return r;
        return sync::fetch_files(p);
    }
    // A pass up to its downloads as the pass runs it: the scan, whose findings the platform
    // phase's settled marks rest on, then following the platform. Null, with the failure
    // told, when either fails.
    sync::PassState* scanned_and_followed() {
        auto& p = begin();
        if (auto r = localfiles::local_scan(app, &p.seen); !r) {
            ADD_FAILURE() << "the scan failed: " << r.error();
            return nullptr;
        }
        if (auto r = sync::follow_platform(p); !r) {
            ADD_FAILURE() << "following the platform failed";
            return nullptr;
        }
        return &p;
    }
    void serve(std::vector<fakes::FakeFile> files, std::vector<fakes::FakeWorkspace> workspaces = {kOne}) {
        PassSetup::serve(std::move(workspaces), std::move(files));
    }
    int downloads_of(const std::string& id) {
        int n = 0;
        for (const auto& r : server.requests())
            if (r.method == "GET" && r.path == "/api/files/" + id) ++n;
        return n;
    }
    void set_model_file(const std::string& id, const std::function<void(fakes::FakeFile&)>& change) {
        api.with([&](fakes::FakeSyncModel& m) {
            for (auto& f : m.files)
                if (f.id == id) change(f);
        });
    }
    // Everything in a folder and below it, part files included.
    std::vector<std::string> tree() {
        std::vector<std::string> out;
        if (!fs::exists(root)) return out;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            auto rel = fs::relative(e.path(), root).string();
            if (!rel.starts_with(".weftlane") && e.is_regular_file()) out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(FetchFiles, TheSizeLimitStopsAWorkspaceAtItsFirstFileThatDoesNotFit) {
    FetchSetup st;
    st.serve({file("a", std::string(60, 'a')), file("b", std::string(50, 'b')), file("c", std::string(10, 'c')),
              file("d", std::string(40, 'd'), "g1", "w2")},
             {kOne, kTwo});
    ASSERT_TRUE(localfiles::with_store_set_limit(st.local(), 100));

    ASSERT_TRUE(st.pass_once());
    // b does not fit after a; c would, but the rest of its workspace waits; d takes exactly
    // the room that is left.
    EXPECT_EQ(st.tree(), (std::vector<std::string>{"One/Pinned/a.txt", "Two/Pinned/d.txt"}));
    EXPECT_EQ(st.pass->problems, std::vector<std::string>{"The folder is at its size limit; some files stay online only"});
    EXPECT_EQ(st.toasts, std::vector<std::string>{"sync:limit"});
    EXPECT_EQ(st.pass->fetched, 2u);
    EXPECT_EQ(st.downloads_of("b") + st.downloads_of("c"), 0);
    EXPECT_EQ(st.recent(), (std::vector<std::string>{"fetched Two/Pinned/d.txt", "fetched One/Pinned/a.txt"}));
}

TEST(FetchFiles, FetchesWhatMustBeHereAndNothingElse) {
    FetchSetup st;
    st.serve({file("kept", "kept v1"), file("same", "same v1"), file("edited", "edited v1"),
              file("deleted", "deleted v1"), file("later", "later v1", "f2"), file("handled", "handled v1")});
    st.edit([](localstore::LocalStore& s) {
        synced_file(s, "same", "One/Pinned/same.txt", "same v1");
        synced_file(s, "edited", "One/Pinned/edited.txt", "edited v1");
        synced_file(s, "deleted", "One/Pinned/deleted.txt", "deleted v1");
        for (auto id : {"same", "edited", "deleted"}) {
            s.manifest.entries.at(id).version = "v1";
            s.manifest.entries.at(id).org = "w1";
            s.manifest.entries.at(id).flow = "f1";
        }
    });
    fs::remove(st.at("One/Pinned/deleted.txt"));
    write(st.at("One/Pinned/edited.txt"), "edited here, not sent yet");
    for (auto id : {"same", "edited"}) st.set_model_file(id, [](fakes::FakeFile& f) { f.version = "v2"; });
    st.set_model_file("same", [](fakes::FakeFile& f) { f.content = "same v2"; });

    auto& p = st.begin();
    ASSERT_TRUE(sync::follow_platform(p));
    p.handled.insert("handled");
    ASSERT_TRUE(sync::fetch_files(p));
    EXPECT_EQ(st.tree(), (std::vector<std::string>{"One/Pinned/deleted.txt", "One/Pinned/edited.txt",
                                                   "One/Pinned/kept.txt", "One/Pinned/same.txt"}));
    EXPECT_EQ(slurp(st.at("One/Pinned/kept.txt")), "kept v1");
    EXPECT_EQ(slurp(st.at("One/Pinned/same.txt")), "same v2");
    EXPECT_EQ(slurp(st.at("One/Pinned/deleted.txt")), "deleted v1");
    EXPECT_EQ(slurp(st.at("One/Pinned/edited.txt")), "edited here, not sent yet");
    EXPECT_EQ(st.downloads_of("edited") + st.downloads_of("later") + st.downloads_of("handled"), 0);
    EXPECT_EQ(p.fetched, 3u);
    const auto m = st.record();
    EXPECT_FALSE(m.entries.contains("later"));
    EXPECT_EQ(m.entries.at("same").version, "v2");
    EXPECT_EQ(m.entries.at("same").sha, localstore::sha256_hex("same v2"));
    EXPECT_EQ(m.entries.at("edited").version, "v1");
    EXPECT_TRUE(p.problems.empty());

    // The next pass fetches only what the last one skipped as handled by itself.
    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(st.pass->fetched, 1u);
    EXPECT_EQ(st.downloads_of("handled"), 1);
    for (auto id : {"kept", "same", "deleted"}) EXPECT_EQ(st.downloads_of(id), 1) << id;
}

TEST(FetchFiles, AFileListedAtTheStartButNoLongerRecordedIsNotFetched) {
    FetchSetup st;
    st.serve({file("a", "a v1")});
    auto& p = st.begin();
    p.listed_entries.insert("a");  // its entry went in this pass (a local delete, say)
    ASSERT_TRUE(sync::fetch_files(p));
    EXPECT_EQ(st.downloads_of("a"), 0);
    EXPECT_TRUE(st.tree().empty());
}

TEST(FetchFiles, FailedDownloadsLeaveNoTraceAndAreTriedAgain) {
    FetchSetup st;
    st.serve({file("a", "a v1"), file("b", "b v1")});
    st.server.set_fault("/api/files/a", {.status = 404, .times = 1});
    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(st.tree(), std::vector<std::string>{"One/Pinned/b.txt"});
    EXPECT_TRUE(st.pass->problems.empty());
    EXPECT_FALSE(st.record().entries.contains("a"));

    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(st.tree(), (std::vector<std::string>{"One/Pinned/a.txt", "One/Pinned/b.txt"}));
    EXPECT_EQ(st.record().entries.at("a").sha, localstore::sha256_hex("a v1"));
}

TEST(FetchFiles, AKeyRefusedOrNoAnswerEndsThePass) {
    const std::pair<fakes::Fault, sync::SyncError::Kind> cases[] = {
        {{.status = 401}, sync::SyncError::Kind::NeedsKey},
        {{.drop = true}, sync::SyncError::Kind::Offline},
    };
    for (const auto& [fault, kind] : cases) {
        FetchSetup st;
        st.serve({file("a", "a v1"), file("b", "b v1")});
        st.server.set_fault("/api/files/a", fault);
        auto r = st.pass_once();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, kind);
        EXPECT_EQ(st.downloads_of("b"), 0);
        EXPECT_TRUE(st.tree().empty());
    }
}

TEST(FetchFiles, ContentThatIsNotThePlatformsIsNeitherPlacedNorRecorded) {
    FetchSetup st;
    st.serve({file("a", "a v1"), file("b", "b v1")});
    ASSERT_TRUE(st.pass_once());
    const auto before = st.record();

    // The platform's record of the new versions names other bytes than it sends.
    st.set_model_file("a", [](fakes::FakeFile& f) {
        f.version = "v2";
        f.content = "a v2";
        f.sha = localstore::sha256_hex("what a v2 should have been");
    });
    st.api.with([](fakes::FakeSyncModel& m) {
        auto c = file("c", "c v1");
        c.sha = localstore::sha256_hex("not c");
        m.files.push_back(c);
    });
    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(st.pass->problems,
              (std::vector<std::string>{
                  "a.txt: not fetched, the content received does not match the platform's copy",
                  "c.txt: not fetched, the content received does not match the platform's copy"}));
    EXPECT_EQ(st.pass->fetched, 0u);
    EXPECT_EQ(st.tree(), (std::vector<std::string>{"One/Pinned/a.txt", "One/Pinned/b.txt"}));
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "a v1");
    EXPECT_EQ(st.record(), before);

    // Once the platform sends what it describes, the next pass takes it.
    st.set_model_file("a", [](fakes::FakeFile& f) { f.sha.clear(); });
    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "a v2");
    EXPECT_EQ(st.record().entries.at("a").version, "v2");
}

TEST(FetchFiles, ADownloadCutShortNeverLandsInPlace) {
    FetchSetup st;
    st.serve({file("a", "a v1")});
    ASSERT_TRUE(st.pass_once());
    st.set_model_file("a", [](fakes::FakeFile& f) {
        f.version = "v2";
        f.content = std::string(100000, 'n');
    });
    st.server.set_fault("/api/files/a", {.short_body = 5000});
    auto r = st.pass_once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sync::SyncError::Kind::Offline);
    EXPECT_EQ(st.tree(), std::vector<std::string>{"One/Pinned/a.txt"});
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "a v1");
    EXPECT_EQ(st.record().entries.at("a").version, "v1");
}

namespace {

fs::path edited_during_download;

int edit_while_downloading(std::string_view where) {
    if (where == "download:part-written") write(edited_during_download, "edited while the download ran");
    return 0;
}

}  // namespace

TEST(FetchFiles, AnEditMadeWhileTheBytesArriveIsKept) {
    FetchSetup st;
    st.serve({file("a", "a v1")});
    ASSERT_TRUE(st.pass_once());
    st.set_model_file("a", [](fakes::FakeFile& f) {
        f.version = "v2";
        f.content = "a v2";
    });
    edited_during_download = st.at("One/Pinned/a.txt");
    localstore::set_checkpoint_hook(edit_while_downloading);
    auto r = st.pass_once();
    localstore::set_checkpoint_hook(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(st.downloads_of("a"), 2);
    EXPECT_EQ(st.pass->fetched, 0u);
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "edited while the download ran");
    EXPECT_EQ(st.tree(), std::vector<std::string>{"One/Pinned/a.txt"});
    EXPECT_EQ(st.record().entries.at("a").version, "v1");
}

namespace {

struct RefusingHooks : FakeHooks {
    std::expected<void, std::string> create_placeholder_at(const fs::path& root, std::string_view rel,
                                                           std::string_view id, std::uint64_t size,
                                                           std::int64_t mtime) override {
        if (rel.ends_with("refused.txt")) return std::unexpected(std::string(100, 'x'));
        return FakeHooks::create_placeholder_at(root, rel, id, size, mtime);
    }
};

}  // namespace

TEST(FetchFiles, OnlineOnlyEntriesAndTheirPlaceholdersFollowThePlatform) {
    FetchSetup st;
    st.serve({file("later", "later v1", "f2"), file("refused", "refused v1", "f2")});
    auto hooks = std::make_shared<RefusingHooks>();
    st.edit([&](localstore::LocalStore& s) { s.hooks = hooks; });
    std::vector<std::string> updates;
    st.sync.links.on_demand.online_only_path = [&](const fs::path& f) -> std::optional<fs::path> {
        if (hooks->created.empty()) return std::nullopt;
        return f;
    };
    st.sync.links.on_demand.update_placeholder = [&](const fs::path& f, std::uint64_t size, std::int64_t mtime,
                                                     bool dehydrate) -> std::expected<void, std::string> {
        updates.push_back(fs::relative(f, st.root).string() + " " + std::to_string(size) + " " +
                          std::to_string(mtime) + (dehydrate ? " dehydrated" : ""));
        return {};
    };

    auto& p = st.begin();
    p.on_demand = true;
    ASSERT_TRUE(sync::follow_platform(p));
    ASSERT_TRUE(sync::fetch_files(p));
    EXPECT_EQ(hooks->created, std::vector<std::string>{"One/Later/later.txt"});
    EXPECT_EQ(p.problems, std::vector<std::string>{"refused.txt: not shown as online only (" + std::string(80, 'x') + ")"});
    EXPECT_EQ(st.record().entries.at("later").keep, localstore::Keep::online);
    EXPECT_EQ(st.downloads_of("later"), 0);

    // A new version on the platform: the placeholder takes its size and time, and stays
    // without content.
    st.set_model_file("later", [](fakes::FakeFile& f) {
        f.version = "v2";
        f.content = "later v2, longer";
        f.updated_at = "2024-05-01T12:00:00+02:00";
    });
    auto& again = st.begin();
    again.on_demand = true;
    ASSERT_TRUE(sync::follow_platform(again));
    ASSERT_TRUE(sync::fetch_files(again));
    EXPECT_EQ(updates, std::vector<std::string>{"One/Later/later.txt 16 1714557600 dehydrated"});
    EXPECT_EQ(st.record().entries.at("later").version, "v2");
    EXPECT_EQ(st.downloads_of("later"), 0);

    // With files on demand off, online entries are left alone.
    st.set_model_file("later", [](fakes::FakeFile& f) { f.version = "v3"; });
    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(st.record().entries.at("later").version, "v2");
}

// The scan's findings spare the downloads a second look at every file, but a file is fetched
// only after a look at it as it is now: an edit made after the scan keeps the file from being
// downloaded over, and a file the scan found missing is still fetched.
TEST(FetchFiles, WhatTheScanFoundIsLookedAtAgainBeforeAFileIsFetched) {
    FetchSetup st;
    st.serve({file("a", "a v1"), file("b", "b v1"), file("c", "c v1")});
    ASSERT_TRUE(st.pass_once());
    for (const char* id : {"a", "b"})
        st.set_model_file(id, [](fakes::FakeFile& f) {
            f.version = "v2";
            f.content = f.id + " v2";
        });
    fs::remove(st.at("One/Pinned/c.txt"));

    auto& p = st.begin();
    auto scanned = localfiles::local_scan(st.app, &p.seen);
    ASSERT_TRUE(scanned);
    write(st.at("One/Pinned/a.txt"), "edited after the scan");
    ASSERT_TRUE(sync::follow_platform(p));
    ASSERT_TRUE(sync::fetch_files(p));

    EXPECT_EQ(st.downloads_of("a"), 1);
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "edited after the scan");
    EXPECT_EQ(st.record().entries.at("a").version, "v1");
    EXPECT_EQ(slurp(st.at("One/Pinned/b.txt")), "b v2");
    EXPECT_EQ(slurp(st.at("One/Pinned/c.txt")), "c v1");
    EXPECT_EQ(st.pass->fetched, 2u);
}

// Downloads wait in their part files to be placed by groups: files whose places or part files
// meet within a group ("report.pdf" and "report.txt" share "report.weftlane-part", two files
// of one name share their first place) are each placed whole, once, none lost to the other.
TEST(FetchFiles, FilesThatMeetInAGroupAreAllPlaced) {
    FetchSetup st;
    auto named = [](std::string id, std::string name, std::string content) {
        return fakes::FakeFile{.id = id, .workspace = "w1", .name = name, .content = content, .flows = {"f1"}};
    };
    st.serve({named("p", "report.pdf", "the pdf"), named("t", "report.txt", "the text"),
              named("n1", "notes.txt", "first notes"), named("n2", "notes.txt", "second notes"),
              named("u", "REPORT.TXT", "shouting")});
    ASSERT_TRUE(st.pass_once());
    EXPECT_EQ(st.pass->fetched, 5u);
    EXPECT_EQ(st.tree(), (std::vector<std::string>{"One/Pinned/REPORT.TXT", "One/Pinned/notes (2).txt",
                                                   "One/Pinned/notes.txt", "One/Pinned/report.pdf",
                                                   "One/Pinned/report.txt"}));
    const std::pair<const char*, const char*> contents[] = {{"report.pdf", "the pdf"},
                                                            {"report.txt", "the text"},
                                                            {"notes.txt", "first notes"},
                                                            {"notes (2).txt", "second notes"},
                                                            {"REPORT.TXT", "shouting"}};
    for (auto [name, content] : contents) EXPECT_EQ(slurp(st.at(std::string("One/Pinned/") + name)), content) << name;
    for (auto id : {"p", "t", "n1", "n2", "u"}) EXPECT_EQ(st.downloads_of(id), 1) << id;
}

// The downloads pass over the files the platform phase found settled, but never one that the
// platform changed or that moved with it: each of those is fetched in the same pass.
TEST(FetchFiles, FilesFollowedOrChangedOnThePlatformAreStillFetched) {
    FetchSetup st;
    st.serve({file("same", "same v1"), file("newer", "newer v1"), file("renamed", "renamed v1")});
    ASSERT_TRUE(st.pass_once());
    st.set_model_file("newer", [](fakes::FakeFile& f) {
        f.version = "v2";
        f.content = "newer v2";
    });
    st.set_model_file("renamed", [](fakes::FakeFile& f) {
        f.name = "renamed again.txt";
        f.version = "v2";
        f.content = "renamed v2";
    });

    auto* followed = st.scanned_and_followed();
    ASSERT_TRUE(followed);
    auto& p = *followed;
    ASSERT_TRUE(sync::fetch_files(p));
    EXPECT_EQ(st.tree(), (std::vector<std::string>{"One/Pinned/newer.txt", "One/Pinned/renamed again.txt",
                                                   "One/Pinned/same.txt"}));
    const std::pair<const char*, const char*> contents[] = {
        {"same.txt", "same v1"}, {"newer.txt", "newer v2"}, {"renamed again.txt", "renamed v2"}};
    for (auto [name, content] : contents) EXPECT_EQ(slurp(st.at(std::string("One/Pinned/") + name)), content) << name;
    const std::pair<const char*, int> downloads[] = {{"same", 1}, {"newer", 2}, {"renamed", 2}};
    for (auto [id, n] : downloads) EXPECT_EQ(st.downloads_of(id), n) << id;
    for (auto id : {"newer", "renamed"}) EXPECT_EQ(st.record().entries.at(id).version, "v2") << id;
    EXPECT_EQ(p.fetched, 2u);
}

// A file settled when the platform phase looked, freed and pinned again by the user before the
// downloads reach it, has no copy here any more: the pass fetches it.
TEST(FetchFiles, AFilePinnedAfterFollowingThePlatformIsFetchedInThePass) {
    FetchSetup st;
    st.serve({file("a", "a v1"), file("b", "b v1")});
    ASSERT_TRUE(st.pass_once());

    auto* followed = st.scanned_and_followed();
    ASSERT_TRUE(followed);
    auto& p = *followed;
    ASSERT_TRUE(st.local().with_store([](localstore::LocalStore& s) -> std::expected<int, std::string> {
        if (auto r = localstore::free_entry(s, "a"); !r) return std::unexpected(r.error());
        if (auto r = localstore::keep_entry(s, "a", true); !r) return std::unexpected(r.error());
        return 0;
    }));
    ASSERT_FALSE(fs::exists(st.at("One/Pinned/a.txt")));
    ASSERT_TRUE(sync::fetch_files(p));
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "a v1");
    EXPECT_EQ(st.record().entries.at("a").keep, localstore::Keep::always);
    EXPECT_EQ(st.downloads_of("a"), 2);
    EXPECT_EQ(st.downloads_of("b"), 1);
    EXPECT_EQ(p.fetched, 1u);
}

// The same file listed by two workspaces, the first at a newer version: its download for the
// first listing still waits in its group when the last listing, which found the file settled,
// comes. The file ends as the last listing has it.
TEST(FetchFiles, AFileListedTwiceEndsAsItsLastListingHasIt) {
    FetchSetup st;
    auto first = file("a", "a v1");
    first.version = "v2";
    st.serve({first, file("a", "a v1", "g1", "w2")}, {kOne, kTwo});
    st.edit([](localstore::LocalStore& s) {
        synced_file(s, "a", "One/Pinned/a.txt", "a v1");
        auto& e = s.manifest.entries.at("a");
        e.version = "v1";
        e.org = "w1";
        e.flow = "f1";
    });

    auto* followed = st.scanned_and_followed();
    ASSERT_TRUE(followed);
    auto& p = *followed;
    ASSERT_TRUE(p.settled_files.marked(1, 0));  // the last listing
    ASSERT_FALSE(p.settled_files.marked(0, 0));
    ASSERT_TRUE(sync::fetch_files(p));
    EXPECT_EQ(st.record().entries.at("a").version, "v1");
    EXPECT_EQ(slurp(st.at("One/Pinned/a.txt")), "a v1");
    EXPECT_EQ(st.downloads_of("a"), 2);
}
