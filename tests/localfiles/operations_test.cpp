#include "localfiles/operations.h"

#include "localfiles/local_fixture.h"
#include "localstore/hash.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl;
using namespace wl::test;
using localstore::Keep;
using localstore::LocalStore;

namespace {

using Fixture = LocalFixture;

}  // namespace

TEST(SyncEngineOperations, LookupsOfOneEntry) {
    Fixture f;
    ASSERT_TRUE(f.local.with_store([](LocalStore& s) -> std::expected<int, std::string> {
        synced_file(s, "a", "a.txt", "12345");
        synced_file(s, "g", "g.txt", "x");
        fs::remove(s.root / "g.txt");
        return 0;
    }));
    EXPECT_EQ(localfiles::with_store_entry_rel_mtime(f.local, "a").value(), std::make_pair(std::string("a.txt"), std::int64_t{1'700'000'000}));
    EXPECT_EQ(localfiles::with_store_entry_rel_mtime(f.local, "g").value(), std::make_pair(std::string("g.txt"), std::int64_t{0}));
    EXPECT_EQ(localfiles::with_store_entry_rel_mtime(f.local, "z").error(), "unknown");
    EXPECT_FALSE(localfiles::with_store_entry_missing(f.local, "a").value());
    EXPECT_TRUE(localfiles::with_store_entry_missing(f.local, "g").value());
    EXPECT_FALSE(localfiles::with_store_entry_missing(f.local, "z").value());
    EXPECT_EQ(localfiles::with_store_entry_path(f.local, "a").value(), f.root / "a.txt");
    EXPECT_EQ(localfiles::with_store_entry_path(f.local, "z").value(), std::nullopt);
    EXPECT_EQ(localfiles::with_store_used_bytes(f.local).value(), std::make_pair(std::uint64_t{5}, localstore::default_limit));
    auto info = localfiles::with_store_sync_info(f.local).value();
    EXPECT_EQ(info.root, f.root.string());
    EXPECT_EQ(info.used, 5u);
    EXPECT_EQ(localfiles::with_store_entry_keys(f.local).value(), (std::vector<std::string>{"a", "g"}));
}

TEST(SyncEngineOperations, ScanAfterChangesAndRecordingHashedContent) {
    Fixture f;
    ASSERT_TRUE(f.local.with_store([](LocalStore& s) -> std::expected<int, std::string> {
        as_case_folding(s);  // a path from outside in another case
        synced_file(s, "a", "W/F/a.txt", "aaa");
        set_mtime(s.root / "W/F/a.txt", 1'700'000'050);  // touched only
        write(s.root / "W/F/new.txt", "new");
        return 0;
    }));
    auto both = localfiles::with_store_scan(f.local);
    ASSERT_TRUE(both) << both.error();
    EXPECT_TRUE(both->first.empty());
    ASSERT_EQ(both->second.size(), 1u);
    EXPECT_EQ(both->second[0].rel, "W/F/new.txt");
    EXPECT_EQ(localfiles::with_store_entry_rel_mtime(f.local, "a")->second, 1'700'000'050);

    const auto path = localfiles::with_store_rel_path(f.local, "W/F/new.txt").value();
    EXPECT_EQ(path, f.root / "W/F/new.txt");
    EXPECT_EQ(localfiles::with_store_rel_path(f.local, "W/../x").error(), "bad path");
    ASSERT_TRUE(localfiles::with_store_record_entry(f.local, "n", "W/F/new.txt", std::nullopt, read_stamp(path), "o", "",
                                                    ""));
    auto st = localfiles::with_store_entry_status(f.local, "n").value();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->changed);
    EXPECT_EQ(st->version, "");
    EXPECT_EQ(localfiles::with_store_entry_for_path(f.local, (f.root / "w/f/NEW.txt").string()).value(), "n");
    ASSERT_TRUE(localfiles::with_store_mark_synced_hashed(f.local, "n", "v2", read_stamp(path)));
    ASSERT_TRUE(localfiles::with_store_forget_entry(f.local, "n"));
    EXPECT_FALSE(fs::exists(f.root / "W/F/new.txt"));
}

namespace {

// Part files as downloads leave them at several depths of a folder, with two that must stay:
// one a download under way still writes, and a platform file whose own name ends in the part
// extension.
struct StalePartTree {
    struct Part {
        std::string rel;
        bool stays;
    };
    const std::vector<Part> parts = {
        {"top.weftlane-part", false},
        {"Acme/Sales/report.weftlane-part", false},
        {"Acme/Sales/Week 1/deep.weftlane-part", false},
        {".hidden/h.weftlane-part", false},  // a platform name may begin with a dot
        {"Acme/Sales/live.weftlane-part", true},
        {"Acme/Sales/data.weftlane-part", true},
    };

    explicit StalePartTree(Fixture& f) {
        EXPECT_TRUE(f.local.with_store([&](LocalStore& s) -> std::expected<int, std::string> {
            synced_file(s, "d", "Acme/Sales/data.weftlane-part", "a platform file of that name");
            synced_file(s, "k", "Acme/Sales/kept.txt", "kept");
            live.emplace(s.root / "Acme/Sales/live.weftlane-part");
            for (const auto& p : parts)
                if (!fs::exists(s.root / p.rel)) write(s.root / p.rel, "left");
            return 0;
        }));
        EXPECT_TRUE(live->write(std::string_view("arriving")));
    }

    std::optional<localstore::PartFile> live;
};

}  // namespace

TEST(SyncEngineOperations, TheFirstScanRemovesThePartFilesDownloadsLeftBehind) {
    Fixture f;
    const StalePartTree tree(f);
    auto scanned = localfiles::with_store_scan(f.local);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_TRUE(scanned->first.empty());
    EXPECT_TRUE(scanned->second.empty());
    for (const auto& p : tree.parts) EXPECT_EQ(fs::exists(f.root / p.rel), p.stays) << p.rel;
    EXPECT_EQ(slurp(f.root / "Acme/Sales/live.weftlane-part"), "arriving");
    EXPECT_EQ(slurp(f.root / "Acme/Sales/data.weftlane-part"), "a platform file of that name");

    // Only the first scan of the opened store: a part file that appears later may be a
    // download of this run's.
    write(f.root / "Acme/later.weftlane-part", "a later one");
    ASSERT_TRUE(localfiles::with_store_scan(f.local));
    EXPECT_TRUE(fs::exists(f.root / "Acme/later.weftlane-part"));
}

// The scan's walk and the change walk look at each file once between them: a known file is
// not looked at again after the walk met it, and only a file the walk did not meet (gone
// here) costs a look of its own.
TEST(SyncEngineOperations, TheScanAndTheChangeWalkShareOneLookAtEachFile) {
    Fixture f;
    f.edit([](LocalStore& s) {
        synced_file(s, "a", "a.txt", "aaa");
        synced_file(s, "b", "W/F/b.txt", "bbb");
        synced_file(s, "c", "W/F/Deep/c.txt", "ccc");
        synced_file(s, "e", "W/e.txt", "eee");
        synced_file(s, "g", "W/g.txt", "ggg");
        write(s.root / "W/e.txt", "edited here");
        fs::remove(s.root / "W/g.txt");
        write(s.root / "new.txt", "new");
        write(s.root / "W/F/new too.txt", "new too");
    });
    ASSERT_TRUE(localfiles::with_store_scan(f.local));  // the first scan also removes part files

    const auto before = localstore::file_looks();
    localstore::SeenFiles seen;
    auto scanned = localfiles::with_store_scan(f.local, &seen);
    const auto looks = localstore::file_looks() - before;
    ASSERT_TRUE(scanned) << scanned.error();
    std::vector<std::string> changes, files;
    for (const auto& c : scanned->first) changes.push_back(c.what + " " + c.id);
    for (const auto& n : scanned->second) files.push_back(n.rel);
    EXPECT_EQ(changes, (std::vector<std::string>{"changed e", "gone g"}));
    EXPECT_EQ(files, (std::vector<std::string>{"W/F/new too.txt", "new.txt"}));
    EXPECT_EQ(looks, 7u);  // six files met by the walk, and the one gone
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].st, (localstore::FileStat{3, 1'700'000'000}));  // a
    EXPECT_FALSE(seen[4].st);                                        // g
}
