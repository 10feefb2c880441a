#include "fakes/real_client.h"
#include "localfiles/local.h"
#include "localfiles/local_fixture.h"
#include "localfiles/operations.h"
#include "localstore/journal.h"
#include "localstore/store.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

using namespace wl;
using namespace wl::test;
using localstore::LocalStore;

namespace {

using Fixture = LocalFixture;

std::expected<int, std::string> count(localfiles::Local& l) {
    return l.with_store([](LocalStore& s) -> std::expected<int, std::string> {
        return static_cast<int>(s.manifest.entries.size());
    });
}

}  // namespace

TEST(Local, FirstUseOpensWithoutWriting) {
    Fixture f;
    auto layout = localfiles::with_store_layout(f.local);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(*layout, 2u);
    EXPECT_TRUE(fs::is_directory(f.root / ".weftlane"));
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_EQ(localfiles::with_store_root(f.local).value(), f.root);
    EXPECT_EQ(f.root_calls, 1);
    EXPECT_FALSE(localfiles::with_store_on_demand_active(f.local).value());
}

TEST(Local, RootFailureIsRetriedNextTime) {
    Fixture f;
    f.root_error = "unknown path";
    EXPECT_EQ(count(f.local).error(), "unknown path");
    f.root_error.reset();
    EXPECT_EQ(count(f.local).value(), 0);
    EXPECT_EQ(f.root_calls, 2);
}

// Something that cannot be read where the record or its journal should be (a flow's folder,
// a pipe, a link to nowhere) must not stop every store operation for good: it is moved aside
// whole, the store opens without it, and saves work from then on.
TEST(Local, AnUnreadableRecordPathIsMovedAsideAndTheStoreWorksOn) {
    struct Case {
        const char* what;
        const char* name;  // in the store folder
        std::function<void(const fs::path&)> make;
        bool record_file;  // a readable record file stands beside it
        bool root_reads_it = false;
    };
    auto folder = [](const fs::path& p) { write(p / "inside.txt", "the user's"); };
    auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
    auto dangling = [](const fs::path& p) { fs::create_symlink("nowhere", p); };
    auto no_access = [](const fs::path& p) {
        write(p, "{}");
        fs::permissions(p, fs::perms::none);
    };
    const Case cases[] = {
        {"a folder as the record", "manifest.json", folder, false},
        {"a pipe as the record", "manifest.json", pipe, false},
        {"a link to nowhere as the record", "manifest.json", dangling, false},
        {"a record without read access", "manifest.json", no_access, false, true},
        {"a folder as the journal", "manifest.journal", folder, true},
        {"a pipe as the journal", "manifest.journal", pipe, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_reads_it && ::geteuid() == 0) continue;
        Fixture f;
        const fs::path store = f.root / ".weftlane";
        fs::create_directories(store);
        if (c.record_file) write(f.record(), R"({"entries":{"a":["a","x","v","s",1,2,"opened"]}})");
        c.make(store / c.name);
        const auto kind = fs::symlink_status(store / c.name).type();

        testing::internal::CaptureStderr();
        auto n = count(f.local);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, c.record_file ? 1 : 0);
        std::vector<std::string> aside;
        for (auto& name : names_in(store))
            if (name.starts_with(std::string(c.name) + ".bad-")) aside.push_back(name);
        // Before any save: one left in place would fail it, or hang it on the pipe.
        ASSERT_EQ(aside.size(), 1u) << log;
        EXPECT_FALSE(localstore::path_exists_here(store / c.name));
        EXPECT_EQ(fs::symlink_status(store / aside[0]).type(), kind);
        if (kind == fs::file_type::directory) {
            EXPECT_EQ(slurp(store / aside[0] / "inside.txt"), "the user's");
        }
        EXPECT_NE(log.find(aside[0]), std::string::npos) << log;

        // An entry's change goes through the journal, the limit's is written whole.
        f.edit([](LocalStore& s) {
            synced_file(s, "n", "n.txt", "new");
            ASSERT_TRUE(localstore::save_manifest(s));
        });
        ASSERT_TRUE(localfiles::with_store_set_limit(f.local, 600));
        localfiles::Local again([&]() -> std::expected<fs::path, std::string> { return f.root; });
        EXPECT_EQ(count(again).value(), c.record_file ? 2 : 1);
        EXPECT_EQ(localfiles::with_store_entry_path(again, "n").value(), f.root / "n.txt");
        auto limit = again.with_store([](LocalStore& s) -> std::expected<std::uint64_t, std::string> {
            return s.manifest.limit;
        });
        EXPECT_EQ(limit.value(), 600u);
        std::size_t moved = 0;
        for (auto& name : names_in(store)) moved += name.find(".bad-") != std::string::npos;
        EXPECT_EQ(moved, 1u);
    }
}

TEST(Local, UnparsableRecordIsKeptAsideBeforeReplacing) {
    Fixture f;
    const std::string broken = R"({"entries":{"a":{"id":"a"}}})";
    write(f.record(), broken);
    testing::internal::CaptureStderr();
    EXPECT_EQ(count(f.local).value(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("manifest.json.bad-"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    std::vector<std::string> aside;
    for (auto& n : names_in(f.root / ".weftlane"))
        if (n.starts_with("manifest.json.bad-")) aside.push_back(n);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(f.root / ".weftlane" / aside[0]), broken);
    EXPECT_EQ(slurp(f.record()), broken);  // opening writes nothing

    // Opened again in a later run before any save: kept once only.
    localfiles::Local again([&]() -> std::expected<fs::path, std::string> { return f.root; });
    EXPECT_EQ(count(again).value(), 0);
    int copies = 0;
    for (auto& n : names_in(f.root / ".weftlane")) copies += n.starts_with("manifest.json.bad-");
    EXPECT_EQ(copies, 1);
    ASSERT_TRUE(localfiles::with_store_set_limit(f.local, 10737418240ull));
    EXPECT_EQ(slurp(f.record()),
              "{\n  \"entries\": {},\n  \"limit\": 10737418240,\n  \"layout\": 2\n}");
}

// Other programs read the record file. A large record's changes go to the journal first,
// and reach the record file once the changes pause, with no further call of anyone's.
TEST(Local, ALargeRecordFileCatchesUpOnceTheChangesPause) {
    auto fill = [](localfiles::Local& l) {
        auto r = l.with_store([](LocalStore& s) -> std::expected<void, std::string> {
            {
                localstore::ChangeScope change(s);
                for (int i = 0; i < 1500; ++i) {
                    const std::string id = "x" + std::to_string(i);
                    s.manifest.entries[id] = entry(id, "X/" + id + ".txt", localstore::sha256_hex(id), 2, 1'700'000'000);
                }
            }
            return localstore::save_manifest(s);
        });
        ASSERT_TRUE(r) << r.error();
    };
    // A change through the journal: the record file does not take it in the same call.
    auto journaled_change = [](localfiles::Local& l, const std::string& id) {
        auto r = l.with_store([&](LocalStore& s) -> std::expected<void, std::string> {
            const std::string before = slurp(localstore::manifest_path(s.root));
            auto forgot = localstore::forget_entry(s, id);
            EXPECT_GT(s.journal.bytes, 0u);
            EXPECT_EQ(slurp(localstore::manifest_path(s.root)), before);
            return forgot;
        });
        ASSERT_TRUE(r) << r.error();
    };
    auto current = [](localfiles::Local& l, const fs::path& record) {
        auto memory = l.with_store([](LocalStore& s) -> std::expected<std::string, std::string> {
            return localstore::write_manifest(s.manifest);
        });
        return memory && slurp(record) == *memory;
    };

    Fixture f;
    fill(f.local);
    ASSERT_GE(fs::file_size(f.record()), localstore::journal_folding().fold_each_below);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A burst of changes, then only questions, which must not hold the record file back.
        for (int i = 0; i < 5; ++i) journaled_change(f.local, "x" + std::to_string(round * 10 + i));
        EXPECT_TRUE(fakes::eventually([&] { return current(f.local, f.record()); }, std::chrono::seconds(30)));
        EXPECT_FALSE(fs::exists(localstore::journal_path(f.root)));
    }

    // A store that closes while its fold waits for the pause folds on its way out.
    TempDir other;
    const fs::path root = other.path() / "Weftlane";
    {
        localfiles::Local l([&]() -> std::expected<fs::path, std::string> { return root; });
        fill(l);
        journaled_change(l, "x7");
    }
    EXPECT_FALSE(fs::exists(localstore::journal_path(root)));
    auto on_disk = localstore::read_manifest(slurp(localstore::manifest_path(root)));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->entries.size(), 1499u);
    EXPECT_FALSE(on_disk->entries.contains("x7"));
}

TEST(Local, SaveFailureKeepsTheValueInMemory) {
    Fixture f;
    ASSERT_TRUE(localfiles::with_store_set_limit(f.local, 600));
    {
        FailingSaves failing;
        auto r = localfiles::with_store_set_limit(f.local, 700);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    }
    auto limit = f.local.with_store([](LocalStore& s) -> std::expected<std::uint64_t, std::string> {
        return s.manifest.limit;
    });
    EXPECT_EQ(limit.value(), 700u);
    ASSERT_TRUE(localfiles::with_store_set_layout(f.local));
    EXPECT_NE(slurp(f.record()).find("\"limit\": 700"), std::string::npos);
}

TEST(Local, OnlyAFaultMidChangeBreaksTheLock) {
    Fixture f;
    struct Case {
        const char* what;
        std::function<void(LocalStore&)> fault;
        std::string answer;
        bool breaks;
    };
    const Case cases[] = {
        {"no memory before any change", [](LocalStore&) { throw std::bad_alloc(); },
         "Cannot allocate memory (os error 12)", false},
        {"I/O exception before any change",
         [](LocalStore&) { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error)); },
         "Input/output error (os error 5)", false},
        {"fault in the middle of a change",
         [](LocalStore& s) {
             localstore::ChangeScope change(s);
             s.manifest.limit = 1;
             throw std::runtime_error("half-way");
         },
         "busy", true},
    };
    for (const auto& c : cases) {
        auto r = f.local.with_store([&](LocalStore& s) -> std::expected<int, std::string> {
            c.fault(s);
            return 0;
        });
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.answer) << c.what;
        EXPECT_EQ(f.local.broken(), c.breaks) << c.what;
        if (!c.breaks) {
            EXPECT_EQ(count(f.local).value(), 0) << c.what;
        }
    }
    // From then on every operation, reading ones included, answers "busy".
    EXPECT_EQ(count(f.local).error(), "busy");
    EXPECT_EQ(localfiles::with_store_root(f.local).error(), "busy");
    EXPECT_EQ(localfiles::with_store_set_limit(f.local, 5).error(), "busy");
}

// The store's own IO goes beneath files on demand's filter while that is mounted, from the
// next operation on; what it shows is the folder as every other program sees it.
TEST(Local, ReachesItsFilesAsTheFilterStandsAndShowsTheVisibleFolder) {
    TempDir tmp;
    BeneathFilter filter(tmp.path() / "Weftlane");
    const fs::path root = filter.folder;
    auto source = [&]() -> std::expected<fs::path, std::string> { return root; };
    localfiles::Local local(source, filter.reach());
    ASSERT_TRUE(localfiles::with_store_set_limit(local, 1000));
    const bool steps[] = {false, true, true, false, true};
    for (bool mounted : steps) {
        SCOPED_TRACE(mounted ? "mounted" : "not mounted");
        filter.mounted = mounted;
        const fs::path reached = mounted ? filter.beneath() : root;
        EXPECT_EQ(localfiles::with_store_rel_path(local, "W/a.txt").value(), reached / "W/a.txt");
        EXPECT_EQ(localfiles::with_store_root(local).value(), root);
        EXPECT_EQ(localfiles::with_store_sync_info(local).value().root, root.string());
        EXPECT_EQ(localfiles::with_store_sync_info(local).value().limit, 1000u);
    }
    // A store opened while the filter is mounted opens beneath it, on the same record.
    localfiles::Local later(source, filter.reach());
    EXPECT_EQ(localfiles::with_store_rel_path(later, "a.txt").value(), filter.beneath() / "a.txt");
    EXPECT_EQ(localfiles::with_store_root(later).value(), root);
    EXPECT_EQ(localfiles::with_store_sync_info(later).value().limit, 1000u);
}
