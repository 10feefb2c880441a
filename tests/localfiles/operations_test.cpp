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
