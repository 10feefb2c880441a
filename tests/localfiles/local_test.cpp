#include "localfiles/local.h"
#include "localfiles/local_fixture.h"
#include "localfiles/operations.h"
#include "localstore/store.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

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

TEST(Local, UnreadableRecordFailsAndIsRetried) {
    Fixture f;
    fs::create_directories(f.record());  // a folder where the record should be: EISDIR
    EXPECT_EQ(count(f.local).error(), "Is a directory (os error 21)");
    fs::remove(f.record());
    write(f.record(), R"({"entries":{"a":["a","x","v","s",1,2,"opened"]}})");
    EXPECT_EQ(count(f.local).value(), 1);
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
