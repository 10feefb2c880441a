// The local side of a sync pass against the fake platform on loopback, with the real store
// and the real requests over libcurl: moves and renames, edits of known files and their
// conflicts, new files, the size limit and the files left waiting.
#include "cloudfiles/ondemand.h"
#include "cloudfiles/wrapper.h"
#include "localfiles/accessors.h"
#include "platform/cloud_files.h"
#include "sync/ondemand.h"
#include "sync/pass_scenario.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace wl;
using namespace wl::sync;
using namespace wl::test;
using localstore::Keep;
using nlohmann::json;

namespace wl::sync {
void PrintTo(const SyncError& e, std::ostream* os);  // in requests_nettest.cpp, of the same program
}  // namespace wl::sync

namespace {

std::int64_t now() { return unix_seconds_now(); }

class LocalPass : public DirectPass {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        sync.config.ensure_loaded();
        sync.links.toast = [this](const std::string& tag, const std::string& title, const std::string& body,
                                  const std::optional<std::string>& reveal) {
            toasts.push_back({tag, title, body, reveal});
        };
        app.manage<localfiles::Local>([this]() -> std::expected<fs::path, std::string> { return root; });
        api.with([](fakes::FakeSyncModel& m) {
            m.workspaces.push_back({.id = "w1",
                                    .name = "Team",
                                    .folder = "d1",
                                    .flows = {{"fl1", "Flow", false}, {"fl2", "Other", false}}});
            m.workspaces.push_back({.id = "w2", .name = "Second", .folder = "d2"});
            m.workspaces.push_back({.id = "w3", .name = "Nofolder"});
        });
    }

    // A file both sides agree on: on the platform, in the folder and in the record.
    void known(const std::string& id, const std::string& rel, const std::string& content,
               const std::string& flow = "", const std::string& platform_name = "") {
        const std::string name = platform_name.empty() ? rel.substr(rel.rfind('/') + 1) : platform_name;
        api.with([&](fakes::FakeSyncModel& m) {
            m.files.push_back({.id = id, .workspace = "w1", .name = name, .version = "v1", .content = content,
                               .flows = flow.empty() ? std::vector<std::string>{} : std::vector<std::string>{flow}});
        });
        ASSERT_TRUE(local().with_store([&](localstore::LocalStore& s) {
            auto e = synced_file(s, id, rel, content);
            e.version = "v1";
            e.org = "w1";
            e.flow = flow;
            s.manifest.entries[id] = e;
            return localstore::save_manifest(s);
        }));
    }

    // Written a minute ago unless `at` says otherwise.
    void put(const std::string& rel, const std::string& content, std::optional<std::int64_t> at = std::nullopt) {
        write(root / rel, content);
        set_mtime(root / rel, at.value_or(now() - 60));
    }

    // Back to an empty folder, record and platform, for the next row of a table.
    void reset() {
        if (fs::exists(root))
            for (const auto& d : fs::directory_iterator(root))
                if (d.path().filename() != ".weftlane") fs::remove_all(d.path());
        ASSERT_TRUE(local().with_store([](localstore::LocalStore& s) {
            s.manifest.entries.clear();
            return localstore::save_manifest(s);
        }));
        fs::remove(root / ".weftlane/uploads.json");
        api.with([](fakes::FakeSyncModel& m) {
            m.files.clear();
            m.file_ops.clear();
            m.announcements.clear();
            m.registrations.clear();
            m.blobs.clear();
        });
        server.clear_faults();
        toasts.clear();
        (void)sync.status.with([](SyncStatus& s) { s.recent.clear(); });
    }

    localfiles::Local& local() { return *app.state<localfiles::Local>(); }
    localstore::Entry entry(const std::string& id) {
        return local()
            .with_store([&](localstore::LocalStore& s) -> std::expected<localstore::Entry, std::string> {
                return s.manifest.entries.at(id);
            })
            .value();
    }
    bool has_entry(const std::string& id) {
        return localfiles::local_entry_status(app, id).value().has_value();
    }

    SyncResult<PassSummary> pass(std::string user_id = "") {
        PassContext ctx = pass_context(sync, app);
        Config config = sync.config.config.with([](Config& c) { return c; }).value();
        config.user_id = std::move(user_id);
        return run_sync_pass(ctx, config);
    }

    PassSummary good_pass() {
        auto r = pass();
        EXPECT_TRUE(r) << static_cast<int>(r.error().kind) << " " << r.error().text;
        return r.value_or(PassSummary{});
    }

    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (const auto& op : api.model().file_ops) out.push_back(op.dump());
        return out;
    }
    std::vector<std::string> registered_names() {
        std::vector<std::string> out;
        for (const auto& r : api.model().registrations)
            out.push_back(r["name"].get<std::string>() + (r.contains("entry_id") ? "@" + r["entry_id"].get<std::string>() : ""));
        return out;
    }
    std::vector<SyncRecentItem> recent() { return sync.status.with([](SyncStatus& s) { return s.recent; }).value(); }

    fw::StateRegistry app;
    Sync sync{paths};
    std::vector<Toast> toasts;
};

// --- edits of known files ---------------------------------------------------------------

TEST_F(LocalPass, AnEditIsSentAsANewVersionAndRecordedAsRead) {
    known("a", "Team/Unfiled/notes.txt", "first");
    put("Team/Unfiled/notes.txt", "second");
    auto s = good_pass();
    EXPECT_EQ(s.sent, 1u);
    EXPECT_TRUE(s.problems.empty());
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"notes.txt@a"}));
    const auto e = entry("a");
    EXPECT_EQ(e.sha, localstore::sha256_hex("second"));
    EXPECT_EQ(e.version, api.model().files[0].version);
    EXPECT_EQ(e.mtime, mtime_of(root / "Team/Unfiled/notes.txt"));
    ASSERT_FALSE(recent().empty());
    EXPECT_EQ(recent()[0].what, "sent");
    EXPECT_EQ(recent()[0].rel, "Team/Unfiled/notes.txt");

    // Nothing changed since: the next pass sends nothing.
    EXPECT_EQ(good_pass().sent, 0u);
    EXPECT_EQ(api.model().registrations.size(), 1u);
}

// Only the platform's own 403 means "you may not change it"; every other failure leaves the
// file as it is and the next pass tries again.
TEST_F(LocalPass, OnlyThePlatformsRefusalMakesAReadOnlyCopy) {
    const std::string edited = "edited here";
    const std::string sha = localstore::sha256_hex(edited);
    struct Case {
        std::string what, path;
        fakes::Fault fault;
        bool read_only;
        std::string problem_start;
    };
    const Case cases[] = {
        {"announce 403", "/api/files/upload", {.status = 403, .times = 1, .when_method = "POST"}, true, ""},
        {"registration 403", "/api/files/upload", {.status = 403, .times = 1, .when_method = "PUT"}, true, ""},
        {"storage 403", "/storage/put/" + sha, {.status = 403, .times = 1}, false, "notes.txt: not sent (storage 403)"},
        {"announce 500", "/api/files/upload", {.status = 500, .times = 1, .when_method = "POST"}, false,
         "notes.txt: not sent (500 "},
        {"no upload link", "/api/files/upload", {.body = "{\"skip\":false}", .times = 1, .when_method = "POST"}, false,
         "notes.txt: not sent (no upload link)"},
        {"registration 502", "/api/files/upload", {.status = 502, .times = 1, .when_method = "PUT"}, false,
         "notes.txt: not sent (502 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        known("a", "Team/Unfiled/notes.txt", "first");
        put("Team/Unfiled/notes.txt", edited);
        server.set_fault(c.path, c.fault);

        auto s = good_pass();
        server.clear_faults();
        if (c.read_only) {
            const std::string copy = "Team/Unfiled/notes (Test's copy).txt";
            ASSERT_FALSE(s.problems.empty());
            EXPECT_EQ(s.problems[0],
                      "notes.txt: you may not change it in Weftlane; your version is kept as notes (Test's copy).txt");
            // The platform's version takes the file's place. (The fake registers before its
            // answer is replaced by the 403, so after a refused registration it holds other
            // bytes than its state said, and the download is refused as not its copy.)
            if (c.what == "announce 403") {
                EXPECT_EQ(s.problems.size(), 1u);
                EXPECT_EQ(slurp(root / "Team/Unfiled/notes.txt"), "first");
            }
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(toasts[0].tag, "sync:ro:" + copy);
            EXPECT_EQ(toasts[0].title, "You may not change notes.txt");
            EXPECT_EQ(toasts[0].body, "Your version is kept beside it as \"notes (Test's copy).txt\".");
            EXPECT_EQ(toasts[0].reveal, (root / copy).string());
            EXPECT_EQ(slurp(root / copy), edited);
            // The copy goes to the platform as a file of its own in the same pass.
            EXPECT_EQ(registered_names().back(), "notes (Test's copy).txt");
            EXPECT_EQ(entry("a").version, "v1");
        } else {
            ASSERT_EQ(s.problems.size(), 1u);
            EXPECT_TRUE(s.problems[0].starts_with(c.problem_start)) << s.problems[0];
            EXPECT_TRUE(toasts.empty());
            EXPECT_EQ(slurp(root / "Team/Unfiled/notes.txt"), edited);
            EXPECT_FALSE(fs::exists(root / "Team/Unfiled/notes (Test's copy).txt"));
            EXPECT_EQ(entry("a").version, "v1");
            // Tried again by the next pass, and recorded as the platform's version then (a
            // registration whose answer was lost is taken as it stands, not sent twice).
            auto again = good_pass();
            EXPECT_TRUE(again.problems.empty());
            EXPECT_EQ(entry("a").sha, sha);
            EXPECT_EQ(entry("a").version, api.model().files[0].version);
            EXPECT_NE(entry("a").version, "v1");
        }
    }
}

// Any answer of 400 to 499 that the platform's own API gives to the announcement or the
// registration of an edit refuses it, but for the key (401), its patience (408) and its load
// (429), which pass; the storage's answers and the platform's 5xx are tried again.
TEST_F(LocalPass, AnyClientErrorOfThePlatformToAnEditIsItsRefusal) {
    enum Outcome { kReadOnly, kNotSent, kNeedsKey };
    struct Case {
        std::string request;  // "POST" (announcement), "PUT" (registration) or "storage"
        int status;
        Outcome outcome;
    };
    std::vector<Case> cases;
    for (const char* request : {"POST", "PUT"}) {
        for (int status : {400, 403, 404, 405, 409, 410, 413, 422, 499}) cases.push_back({request, status, kReadOnly});
        for (int status : {408, 429, 500, 502, 503}) cases.push_back({request, status, kNotSent});
        cases.push_back({request, 401, kNeedsKey});
    }
    for (int status : {400, 404, 409}) cases.push_back({"storage", status, kNotSent});

    const std::string edited = "edited here";
    const std::string copy = "Team/Unfiled/notes (Test's copy).txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " " + std::to_string(c.status));
        reset();
        known("a", "Team/Unfiled/notes.txt", "first");
        put("Team/Unfiled/notes.txt", edited);
        // The answer alone: the platform does nothing of what it refuses.
        const fakes::Fault fault{.status = c.status, .skip_handler = true, .body = "{}", .times = 1};
        if (c.request == "storage") {
            server.set_fault("/storage/put/" + localstore::sha256_hex(edited), fault);
        } else {
            fakes::Fault f = fault;
            f.when_method = c.request;
            server.set_fault("/api/files/upload", f);
        }

        auto r = pass();
        if (c.outcome == kNeedsKey) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), SyncError::needs_key());
            EXPECT_FALSE(fs::exists(root / copy));
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_EQ(r->problems.size(), 1u);
        if (c.outcome == kReadOnly) {
            EXPECT_EQ(r->problems[0],
                      "notes.txt: you may not change it in Weftlane; your version is kept as notes (Test's copy).txt");
            EXPECT_EQ(slurp(root / copy), edited);
            EXPECT_EQ(slurp(root / "Team/Unfiled/notes.txt"), "first");
            EXPECT_EQ(registered_names(), std::vector<std::string>{"notes (Test's copy).txt"});
        } else {
            const std::string start = "notes.txt: not sent (" + std::string(c.request == "storage" ? "storage " : "") +
                                      std::to_string(c.status);
            EXPECT_TRUE(r->problems[0].starts_with(start)) << r->problems[0];
            EXPECT_FALSE(fs::exists(root / copy));
            EXPECT_EQ(slurp(root / "Team/Unfiled/notes.txt"), edited);
            EXPECT_TRUE(good_pass().problems.empty());
            EXPECT_EQ(registered_names(), std::vector<std::string>{"notes.txt@a"});
        }
        EXPECT_EQ(entry("a").sha, localstore::sha256_hex(c.outcome == kReadOnly ? "first" : edited));
    }
}

TEST_F(LocalPass, ChangedOnBothSidesKeepsBothWithTheOwnersCopyName) {
    struct Case {
        std::optional<std::string> user_name;
        std::string owner;
    };
    const Case cases[] = {
        {"Test User", "Test"},
        {std::nullopt, "this computer"},
        {"", "this computer"},
        {" \t\u00a0", "this computer"},
        {"\u2003 Zo\u00eb  Quinn", "Zo\u00eb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        reset();
        api.with([&](fakes::FakeSyncModel& m) { m.user_name = c.user_name; });
        known("a", "Team/Flow/plan.txt", "first", "fl1");
        api.with([](fakes::FakeSyncModel& m) {
            m.files[0].version = "v2";
            m.files[0].content = "theirs";
        });
        put("Team/Flow/plan.txt", "mine");

        auto s = good_pass();
        const std::string copy_name = "plan (" + c.owner + "'s copy).txt";
        const std::string copy = "Team/Flow/" + copy_name;
        EXPECT_EQ(s.problems,
                  (std::vector<std::string>{"plan.txt: changed here and in Weftlane; both kept (" + copy_name + ")"}));
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0].tag, "sync:both:" + copy);
        EXPECT_EQ(toasts[0].title, "plan.txt was changed by someone else too");
        EXPECT_EQ(toasts[0].body, "Both are kept: theirs as plan.txt, yours as \"" + copy_name +
                                      "\". Compare them and keep what you need.");
        EXPECT_EQ(slurp(root / copy), "mine");
        // The copy is sent as a new file and put in the flow; the platform's version is
        // not overwritten.
        EXPECT_EQ(registered_names(), (std::vector<std::string>{copy_name}));
        EXPECT_EQ(api.model().file_ops.back()["op"], "place");
        // And the platform's version is fetched to the file's place in the same pass.
        EXPECT_EQ(slurp(root / "Team/Flow/plan.txt"), "theirs");
        EXPECT_EQ(entry("a").version, "v2");
        EXPECT_EQ(s.fetched, 1u);
    }
}

// The platform holds exactly the local content already (an upload that a pass did not get
// to record, or the same edit made on both sides): recorded as that version, no conflict.
TEST_F(LocalPass, ThePlatformsVersionWithTheSameContentIsNoConflict) {
    known("a", "Team/Unfiled/notes.txt", "first");
    api.with([](fakes::FakeSyncModel& m) {
        m.files[0].version = "v7";
        m.files[0].content = "same edit";
    });
    put("Team/Unfiled/notes.txt", "same edit");
    auto s = good_pass();
    EXPECT_TRUE(s.problems.empty());
    EXPECT_TRUE(toasts.empty());
    EXPECT_TRUE(api.model().registrations.empty());
    EXPECT_EQ(entry("a").version, "v7");
    EXPECT_EQ(entry("a").sha, localstore::sha256_hex("same edit"));
    EXPECT_FALSE(fs::exists(root / "Team/Unfiled/notes (Test's copy).txt"));
}

TEST_F(LocalPass, ALocalDeletionSendsNothingAndFreesTheEntry) {
    known("a", "Team/Unfiled/notes.txt", "first");
    fs::remove(root / "Team/Unfiled/notes.txt");
    auto s = good_pass();
    EXPECT_TRUE(s.problems.empty());
    EXPECT_TRUE(api.model().file_ops.empty());
    EXPECT_TRUE(api.model().announcements.empty());
    EXPECT_EQ(entry("a").keep, Keep::online);
}

// --- waiting, the size limit --------------------------------------------------------------

TEST_F(LocalPass, FilesSavedAMomentAgoWaitAndTooBigOnesAreNamed) {
    known("a", "Team/Unfiled/notes.txt", "first");
    put("Team/Unfiled/notes.txt", "edited just now", now() - 2);
    put("Team/fresh.txt", "new just now", now() - 1);
    put("Team/later.txt", "new, in the future", now() + 3600);
    // Sparse, so that nothing is written or read: 2 GiB and one byte.
    write(root / "Team/big new.bin", "");
    fs::resize_file(root / "Team/big new.bin", (std::uint64_t{2} << 30) + 1);
    set_mtime(root / "Team/big new.bin", now() - 60);

    auto s = good_pass();
    EXPECT_EQ(s.waiting, 3u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.problems, (std::vector<std::string>{"big new.bin: too big to sync"}));
    EXPECT_TRUE(api.model().announcements.empty());
    EXPECT_EQ(entry("a").version, "v1");
    // At every pass.
    EXPECT_EQ(good_pass().problems.size(), 1u);
}

// A new file written again while the platform's tree is fetched was saved a moment ago
// when the pass comes to send it: it waits, as one the folder showed so at the scan.
TEST_F(LocalPass, ANewFileWrittenWhileTheStateIsFetchedWaits) {
    put("Team/fresh.txt", "the first lines");
    server.set_fault("/api/sync/state", {.delay = std::chrono::milliseconds(1500), .times = 1});
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        write(root / "Team/fresh.txt", "the first lines, and half of the next");
    });
    auto s = good_pass();
    writer.join();
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_TRUE(api.model().announcements.empty());
}

// The same limit for a new version of a known file. The phase is run on its own with the
// change as a scan reports it, since a real file that large would be hashed by the scan.
TEST_F(LocalPass, AKnownFileGrownTooBigIsNotSent) {
    known("a", "Team/Unfiled/huge.bin", "small once");
    put("Team/Unfiled/huge.bin", "grown");
    auto agent = make_curl_agent({});
    RequestContext requests{server.url(), "sync-key", root / ".weftlane", *agent};
    const Config config;
    PassState pass(app, sync, requests, config);
    pass.state = fetch_sync_state(requests).value();
    pass.server_files = build_server_files(pass.state);
    pass.changes = {{"a", "changed", "v1", localstore::sha256_hex("grown"), (std::uint64_t{2} << 30) + 1}};
    ASSERT_TRUE(send_local_changes(pass));
    EXPECT_EQ(pass.problems, (std::vector<std::string>{"huge.bin: too big to sync"}));
    EXPECT_EQ(pass.sent, 0u);
    EXPECT_TRUE(api.model().announcements.empty());

    // Exactly 2 GiB is no longer too big (the file itself, read, is what is sent).
    pass.problems.clear();
    pass.changes[0].size = std::uint64_t{2} << 30;
    ASSERT_TRUE(send_local_changes(pass));
    EXPECT_TRUE(pass.problems.empty());
    EXPECT_EQ(pass.sent, 1u);
}

// The user saves the file again while its content is on its way: the upload does not count,
// and the file waits for the next pass, which sends what it holds then.
TEST_F(LocalPass, AnEditDuringTheUploadLeavesTheFileWaiting) {
    known("a", "Team/Unfiled/notes.txt", "first");
    put("Team/Unfiled/notes.txt", "version one");
    server.set_fault("/storage/put/" + localstore::sha256_hex("version one"),
                     {.delay = std::chrono::milliseconds(300), .times = 1});
    std::optional<SyncResult<PassSummary>> result;
    std::thread t([&] { result = pass(); });
    ASSERT_TRUE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path.starts_with("/storage/put/"); },
                                std::chrono::seconds(10)));
    write(root / "Team/Unfiled/notes.txt", "version two");
    t.join();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->waiting, 1u);
    EXPECT_TRUE((*result)->problems.empty());
    EXPECT_TRUE(api.model().registrations.empty());
    EXPECT_EQ(entry("a").version, "v1");

    set_mtime(root / "Team/Unfiled/notes.txt", now() - 60);
    auto s = good_pass();
    EXPECT_EQ(s.sent, 1u);
    ASSERT_EQ(api.model().registrations.size(), 1u);
    EXPECT_EQ(api.model().registrations[0]["sha256"], localstore::sha256_hex("version two"));
    EXPECT_EQ(entry("a").sha, localstore::sha256_hex("version two"));
}

// --- new files ----------------------------------------------------------------------------

TEST_F(LocalPass, NewFilesGoWhereTheirFolderSays) {
    put("loose.txt", "top");
    put("Elsewhere/x.txt", "no workspace");
    put("Team/a.txt", "unfiled");
    put("Team/Flow/b.txt", "in a flow");
    put("Nofolder/c.txt", "workspace without folder");

    auto s = good_pass();
    EXPECT_EQ(s.problems, (std::vector<std::string>{"loose.txt: put it in a workspace's folder to send it to Weftlane"}));
    EXPECT_EQ(s.sent, 2u);
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"b.txt", "a.txt"}));  // in byte order of the path
    ASSERT_EQ(api.model().file_ops.size(), 1u);
    const auto model = api.model();
    const auto& b = *std::ranges::find(model.files, std::string("b.txt"), &fakes::FakeFile::name);
    EXPECT_EQ(model.file_ops[0], (json{{"op", "place"}, {"entry", b.id}, {"flow", "fl1"}, {"item", ""}}));
    const auto e = entry(b.id);
    EXPECT_EQ(e.rel, "Team/Flow/b.txt");
    EXPECT_EQ(e.org, "w1");
    EXPECT_EQ(e.flow, "fl1");
    EXPECT_EQ(e.version, b.version);
    EXPECT_EQ(e.sha, localstore::sha256_hex("in a flow"));

    // Recorded: the next pass sends nothing again, and still names the loose file.
    auto again = good_pass();
    EXPECT_EQ(again.sent, 0u);
    EXPECT_EQ(again.problems.size(), 1u);
    EXPECT_EQ(api.model().registrations.size(), 2u);
}

TEST_F(LocalPass, ARefusedNewFileIsNamedAndTriedAgain) {
    put("Team/Flow/b.txt", "in a flow");
    server.set_fault("/api/files/upload", {.status = 403, .times = 1, .when_method = "POST"});
    auto s = good_pass();
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_TRUE(s.problems[0].starts_with("b.txt: not sent (403 ")) << s.problems[0];
    EXPECT_EQ(localfiles::local_entry_keys(app).value(), std::vector<std::string>{});
    EXPECT_EQ(good_pass().sent, 1u);
    EXPECT_EQ(localfiles::local_entry_keys(app).value().size(), 1u);
}

// A pass that ended after the platform registered a new file and before the record held it
// (a crash, say) left an unrecorded platform file with the same name and content: the next
// pass records that file instead of sending a second one.
TEST_F(LocalPass, AnUploadThatWasNotRecordedIsNotSentTwice) {
    put("Team/Flow/b.txt", "sent before the crash");
    api.with([](fakes::FakeSyncModel& m) {
        m.files.push_back({.id = "f9", .workspace = "w1", .name = "b.txt", .version = "v9",
                           .content = "sent before the crash"});
    });
    auto s = good_pass();
    EXPECT_TRUE(s.problems.empty());
    EXPECT_TRUE(api.model().registrations.empty());
    // The place the crash kept it from getting.
    EXPECT_EQ(ops(), (std::vector<std::string>{json{{"op", "place"}, {"entry", "f9"}, {"flow", "fl1"}, {"item", ""}}.dump()}));
    EXPECT_EQ(entry("f9").rel, "Team/Flow/b.txt");
    EXPECT_EQ(entry("f9").version, "v9");
}

// --- moves and renames ----------------------------------------------------------------------

TEST_F(LocalPass, MovesAndRenamesFollowTheFile) {
    struct Case {
        std::string what, from, to, platform_name;
        std::vector<std::string> ops;  // "move to FLOW" or "rename NAME"
        bool moved;                    // the entry follows the file
    };
    const Case cases[] = {
        {"rename", "Team/Flow/a.txt", "Team/Flow/b.txt", "", {"rename b.txt"}, true},
        {"by case only", "Team/Flow/notes.txt", "Team/Flow/Notes.txt", "", {"rename Notes.txt"}, true},
        {"to another flow", "Team/Flow/a.txt", "Team/Other/a.txt", "", {"move fl2"}, true},
        {"out of its flow", "Team/Flow/a.txt", "Team/a.txt", "", {"move "}, true},
        {"move and rename", "Team/Flow/a.txt", "Team/Other/c.txt", "", {"move fl2", "rename c.txt"}, true},
        {"back to the safe name", "Team/Flow/old.txt", "Team/Flow/a_b.txt", "a:b.txt", {}, true},
        {"into another workspace", "Team/Flow/a.txt", "Second/a.txt", "", {}, false},
        {"to the top", "Team/Flow/a.txt", "a.txt", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        known("a", c.from, "content", "fl1", c.platform_name);
        fs::create_directories((root / c.to).parent_path());
        fs::rename(root / c.from, root / c.to);

        auto s = good_pass();
        std::vector<std::string> sent;
        for (const auto& op : api.model().file_ops) {
            EXPECT_EQ(op["entry"], "a");
            if (op["op"] == "move") {
                EXPECT_EQ(op["from"], "fl1");
                EXPECT_EQ(op["from_item"], "");
                sent.push_back("move " + op["to"].get<std::string>());
            } else {
                sent.push_back(op["op"].get<std::string>() + " " + op.value("name", ""));
            }
        }
        EXPECT_EQ(sent, c.ops);
        if (c.moved) {
            EXPECT_EQ(entry("a").rel, c.to);
            EXPECT_EQ(entry("a").keep, Keep::opened);
            EXPECT_EQ(s.sent, 1u);
            EXPECT_TRUE(api.model().registrations.empty());
            ASSERT_FALSE(recent().empty());
            EXPECT_EQ(recent()[0].what, "moved");
            EXPECT_EQ(recent()[0].rel, c.to);
        } else {
            // A deletion there and, inside a workspace, a new file here.
            EXPECT_EQ(entry("a").keep, Keep::online);
            EXPECT_EQ(entry("a").rel, c.from);
        }
    }
}

TEST_F(LocalPass, AMoveIsPairedOnlyWithAFileThatSettledAndHasTheSameContent) {
    known("a", "Team/Flow/a.txt", "content", "fl1");
    known("b", "Team/Flow/b.txt", "other", "fl1");
    fs::create_directories(root / "Team/Other");
    fs::rename(root / "Team/Flow/a.txt", root / "Team/Other/a.txt");
    fs::rename(root / "Team/Flow/b.txt", root / "Team/Other/b.txt");
    set_mtime(root / "Team/Other/a.txt", now() - 1);   // moved a moment ago
    write(root / "Team/Other/b.txt", "other, edited");  // moved and edited
    set_mtime(root / "Team/Other/b.txt", now() - 60);
    auto s = good_pass();
    // No move: b's new place is that of a new file.
    EXPECT_EQ(ops(), (std::vector<std::string>{json{{"op", "place"},
                                                    {"entry", api.model().files.back().id},
                                                    {"flow", "fl2"},
                                                    {"item", ""}}
                                                   .dump()}));
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_EQ(entry("a").keep, Keep::online);
    EXPECT_EQ(entry("b").keep, Keep::online);
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"b.txt"}));
}

TEST_F(LocalPass, TheFirstOfTwoCopiesIsTheMovedFile) {
    known("a", "Team/Flow/a.txt", "content", "fl1");
    fs::remove(root / "Team/Flow/a.txt");
    put("Team/Other/x.txt", "content");
    put("Team/Other/y.txt", "content");
    auto s = good_pass();
    EXPECT_EQ(entry("a").rel, "Team/Other/x.txt");
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"y.txt"}));
    EXPECT_EQ(s.sent, 2u);
}

TEST_F(LocalPass, ARefusedMoveIsNamedAndTheEntryFollowsAnyway) {
    known("a", "Team/Flow/a.txt", "content", "fl1");
    fs::create_directories(root / "Team/Other");
    fs::rename(root / "Team/Flow/a.txt", root / "Team/Other/b.txt");
    server.set_fault("/api/sync/file", {.status = 409});
    auto s = good_pass();
    EXPECT_EQ(s.problems, (std::vector<std::string>{"b.txt: could not be moved in Weftlane",
                                                    "b.txt: could not be renamed in Weftlane (it keeps its name there)"}));
    EXPECT_EQ(entry("a").rel, "Team/Other/b.txt");
    EXPECT_EQ(s.sent, 1u);
}

TEST_F(LocalPass, NoAnswerEndsThePassAndTheMoveIsTriedAgain) {
    known("a", "Team/Flow/a.txt", "content", "fl1");
    fs::create_directories(root / "Team/Other");
    fs::rename(root / "Team/Flow/a.txt", root / "Team/Other/a.txt");
    // Every try dropped: the agent tries a connection that died once more by itself.
    server.set_fault("/api/sync/file", {.drop = true});
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::offline());
    EXPECT_EQ(entry("a").rel, "Team/Flow/a.txt");
    server.clear_faults();
    auto s = good_pass();
    EXPECT_EQ(entry("a").rel, "Team/Other/a.txt");
    EXPECT_EQ(ops().size(), 1u);
}

// With files on demand a placeholder's identity names its entry before any content does.
TEST_F(LocalPass, WithFilesOnDemandThePlaceholdersIdentityDecides) {
    known("a", "Team/Flow/a.txt", "content", "fl1");
    known("b", "Team/Flow/b.txt", "bee", "fl1");
    auto hooks = std::make_shared<FakeHooks>();
    ASSERT_TRUE(local().with_store([&](localstore::LocalStore& s) -> std::expected<int, std::string> {
        s.hooks = hooks;
        return 0;
    }));
    int sweeps = 0;
    sync.links.on_demand.placeholder_sweep = [&](fw::StateRegistry& states) {
        EXPECT_EQ(&states, &app);
        ++sweeps;
    };
    // a: moved and edited, but its placeholder still says whose it is.
    fs::remove(root / "Team/Flow/a.txt");
    put("Team/Other/edited.txt", "content, edited");
    hooks->identities[(root / "Team/Other/edited.txt").string()] = "a";
    // b: the same content as b, but the placeholder of another file.
    fs::remove(root / "Team/Flow/b.txt");
    put("Team/Other/b.txt", "bee");
    hooks->identities[(root / "Team/Other/b.txt").string()] = "zz";

    auto s = good_pass();
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(entry("a").rel, "Team/Other/edited.txt");
    EXPECT_EQ(entry("b").keep, Keep::online);
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"b.txt"}));

    // Without files on demand there is no sweep.
    ASSERT_TRUE(local().with_store([&](localstore::LocalStore& st) -> std::expected<int, std::string> {
        st.hooks.reset();
        return 0;
    }));
    good_pass();
    EXPECT_EQ(sweeps, 1);
}

// With files on demand, the file of an online entry that the user wrote (through the filter,
// which leaves a placeholder no longer in sync, or by an editor's save over the placeholder,
// which leaves a plain file) is an edit like any other: sent as the file's new version, or
// kept beside the platform's when that changed too. The placeholders are the cloud files
// layer's own; an online-only file is left online.
TEST_F(LocalPass, WithFilesOnDemandAWrittenOnlineFileIsSentOrKeptBesideThePlatformsVersion) {
    struct Case {
        const char* what;
        bool saved_over;
        bool changed_there;
    };
    const Case cases[] = {
        {"written through the filter", false, false},
        {"saved over by an editor", true, false},
        {"written, and changed on the platform too", false, true},
        {"saved over, and changed on the platform too", true, true},
    };
    sync.links.on_demand.placeholder_sweep = [](fw::StateRegistry& states) { spawn_placeholder_sweep(states); };
    auto platform_file = [&](const std::string& id) {
        for (const auto& f : api.model().files)
            if (f.id == id) return f;
        return fakes::FakeFile{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        known("a", "Team/Flow/plan.txt", "first", "fl1");
        known("o", "Team/Flow/other.txt", "other", "fl1");
        ASSERT_TRUE(local().with_store([&](localstore::LocalStore& s) -> std::expected<void, std::string> {
            s.hooks = std::make_shared<cloudfiles::CloudHooks>(s.root);
            for (const char* id : {"a", "o"})
                if (auto freed = localstore::free_entry(s, id); !freed) return freed;
            return {};
        }));
        const fs::path plan = root / "Team/Flow/plan.txt";
        ASSERT_TRUE(cloudfiles::placeholder_state(plan).dehydrated);
        ASSERT_EQ(entry("a").keep, Keep::online);
        if (c.saved_over) {
            write(tmp.path() / "saved", "mine");
            fs::rename(tmp.path() / "saved", plan);
        } else {
            // What the filter leaves of a placeholder written to: the content, the placeholder's
            // identity, and no longer in sync.
            fs::remove(plan);
            write(plan, "mine");
            ASSERT_TRUE(cloudfiles::mark_in_sync(plan, "a"));
            auto handle = platform::cf::open_for_placeholder(plan);
            ASSERT_TRUE(handle) << handle.error();
            ASSERT_TRUE(platform::cf::set_in_sync_state(handle->get(), platform::cf::InSyncState::not_in_sync));
        }
        set_mtime(plan, now() - 60);
        if (c.changed_there)
            api.with([](fakes::FakeSyncModel& m) {
                m.files[0].version = "v2";
                m.files[0].content = "theirs";
            });

        auto s = good_pass();
        if (c.changed_there) {
            const std::string copy = "plan (Test's copy).txt";
            EXPECT_EQ(s.problems,
                      (std::vector<std::string>{"plan.txt: changed here and in Weftlane; both kept (" + copy + ")"}));
            EXPECT_EQ(slurp(root / "Team/Flow" / copy), "mine");
            EXPECT_EQ(registered_names(), (std::vector<std::string>{copy}));
            EXPECT_EQ(platform_file("a").content, "theirs");
        } else {
            EXPECT_TRUE(s.problems.empty());
            EXPECT_EQ(registered_names(), (std::vector<std::string>{"plan.txt@a"}));
            EXPECT_EQ(platform_file("a").content, "mine");
            EXPECT_EQ(entry("a").sha, localstore::sha256_hex("mine"));
            EXPECT_EQ(entry("a").version, platform_file("a").version);
            EXPECT_EQ(slurp(plan), "mine");
        }
        EXPECT_EQ(entry("a").keep, Keep::opened);
        EXPECT_EQ(entry("o").keep, Keep::online);
        EXPECT_TRUE(cloudfiles::placeholder_state(root / "Team/Flow/other.txt").dehydrated);
    }
}

// --- the frame ----------------------------------------------------------------------------

TEST_F(LocalPass, AnotherPersonsFolderIsLeftAlone) {
    known("a", "Team/Unfiled/notes.txt", "first");
    put("Team/Unfiled/notes.txt", "edited");
    put("Team/new.txt", "new");
    auto r = pass("U1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::failed("This computer's folder sync belongs to another person; sign in again"));
    EXPECT_TRUE(api.model().announcements.empty());
    EXPECT_EQ(entry("a").version, "v1");
    EXPECT_EQ(localfiles::local_entry_keys(app).value(), std::vector<std::string>{"a"});
    EXPECT_TRUE(pass("u1"));
}

}  // namespace
