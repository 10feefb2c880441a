// Moving the sync folder: the checks and their order, the hold and its wait, the move by
// rename and across file systems, a copy that fails half-way, the store saved first and
// reopened, and what every way out puts back.
#include "sync/change_folder.h"

#include "cloudfiles/wrapper.h"
#include "localfiles/local.h"
#include "localfiles/operations.h"
#include "localstore/store_fixture.h"
#include "platform/cloud_files.h"
#include "platform/cloud_files_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <future>
#include <thread>

using namespace wl;
using namespace wl::sync;
using wl::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr FolderChangeWait kQuick{std::chrono::milliseconds(1), 600};

bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

struct Folders {
    TempDir tmp;
    SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path() / "home"};
    Sync sync{paths};
    localfiles::Local local{[this] { return sync_root(sync.config); }};
    KickChannel channel;
    int verbs_written = 0;
    bool hold_seen_in_move = false;

    Folders() {
        sync.config.ensure_loaded();
        (void)sync.kick.with([&](std::optional<KickSender>& k) { k.emplace(channel.queue); });
        sync.links.register_explorer_verbs = [this] { ++verbs_written; };
    }
    ~Folders() { localstore::set_checkpoint_hook(nullptr); }

    fs::path cur() const { return tmp.path() / "home/Weftlane"; }
    // A synced file recorded in the store and saved.
    void synced(const std::string& id, const std::string& rel, std::string_view content) {
        (void)local.with_store([&](localstore::LocalStore& s) -> std::expected<void, std::string> {
            wl::test::synced_file(s, id, rel, content);
            return localstore::save_manifest(s);
        });
    }
    std::string folder() { return sync.config.config.with([](Config& c) { return c.folder; }).value(); }
    std::string folder_on_disk() { return parse_sync_config(wl::test::slurp(*paths.config_file)).value().folder; }
    fs::path store_root() { return localfiles::with_store_root(local).value(); }
    std::size_t kicks() {
        std::lock_guard l(channel.queue->m);
        return channel.queue->pending;
    }
    void set_on_demand(bool on) {
        (void)sync.config.config.with([&](Config& c) { c.on_demand = on; });
    }
};

// Whether a move from `from` to a folder below /dev/shm crosses file systems, which is the
// only way to make the move copy instead of rename.
std::expected<bool, std::string> crosses_to_shm(const fs::path& from) {
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0) return std::unexpected(std::string("/dev/shm: ") + std::strerror(errno));
    if (::stat(from.c_str(), &b) != 0) return std::unexpected(from.string() + ": " + std::strerror(errno));
    return a.st_dev != b.st_dev;
}

// A folder outside the test's own, removed with what it holds however the test ends.
struct RemovedAtEnd {
    fs::path p;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

}  // namespace

TEST(FolderForChoice, AppendsWeftlaneUnlessTheChoiceIsNamedSo) {
    struct Case {
        std::optional<fs::path> chosen;
        std::string out;
    };
    const Case cases[] = {
        {fs::path("/data"), "/data/Weftlane"},        {fs::path("/data/weftlane"), "/data/weftlane"},
        {fs::path("/data/WEFTLANE"), "/data/WEFTLANE"}, {fs::path("/data/"), "/data/Weftlane"},
        {fs::path("/data/Weftlane2"), "/data/Weftlane2/Weftlane"}, {fs::path("/"), "/Weftlane"},
        {std::nullopt, "cancelled"},                  {fs::path(""), "cancelled"},
        {fs::path("relative/dir"), "cancelled"},
    };
    for (const auto& c : cases) {
        auto got = folder_for_choice(c.chosen);
        EXPECT_EQ(got ? got->string() : got.error(), c.out) << (c.chosen ? c.chosen->string() : "none");
    }
}

TEST(ChangeFolder, ChecksComeInTheirOrderAndChangeNothing) {
    Folders f;
    f.synced("a", "plan.txt", "plan");
    const fs::path t = f.tmp.path();
    wl::test::write(t / "full/Weftlane/x.txt", "x");
    wl::test::write(t / "Dropbox/Weftlane/x.txt", "x");
    wl::test::write(t / "a-file", "x");
    fs::create_directories(t / "empty/Weftlane");
    struct Case {
        fs::path target;
        bool on_demand;
        std::string code;
    };
    const Case cases[] = {
        {"//server/share/Weftlane", false, "network"},
        {"//server/OneDrive/Weftlane", true, "network"},  // network before other_sync and on_demand
        {f.cur(), false, "inside"},
        {f.cur() / "sub/Weftlane", false, "inside"},
        {t / "home", false, "inside"},                    // contains the current folder
        {t / "HOME/weftlane", false, "inside"},           // compared in lower case
        {f.cur() / "Dropbox", false, "inside"},           // inside before other_sync
        {t / "OneDrive - Company/Docs/Weftlane", false, "other_sync"},
        {t / "x/DROPBOX/Weftlane", false, "other_sync"},
        {t / "x/Mobile Documents/Weftlane", false, "other_sync"},
        {t / "x/google drive/Weftlane", false, "other_sync"},
        {t / "x/iCloud Drive/Weftlane", false, "other_sync"},
        {t / "Dropbox/Weftlane", false, "other_sync"},    // not empty either
        {t / "full/Weftlane", true, "not_empty"},         // before on_demand
        {t / "a-file", false, "not_empty"},               // cannot be listed
        {t / "new/Weftlane", true, "on_demand"},
        {t / "empty/Weftlane", true, "on_demand"},
    };
    for (const auto& c : cases) {
        f.set_on_demand(c.on_demand);
        auto got = change_sync_folder(f.sync, f.local, c.target, kQuick);
        EXPECT_EQ(got ? "moved to " + *got : got.error(), c.code) << c.target;
        EXPECT_EQ(wl::test::slurp(f.cur() / "plan.txt"), "plan") << c.target;
        EXPECT_EQ(f.folder(), "") << c.target;
        EXPECT_FALSE(SYNC_HOLD.load()) << c.target;
    }
    EXPECT_EQ(f.verbs_written, 0) << "the checks return before the hold";
    EXPECT_FALSE(fs::exists(t / "new"));
}

TEST(ChangeFolder, RenamesTheFolderReopensTheStoreAndStoresTheFolder) {
    Folders f;
    f.synced("a", "Sales/plan.txt", "plan");
    fs::create_directories(f.tmp.path() / "other/Weftlane");  // an empty folder is replaced
    const fs::path target = f.tmp.path() / "other/Weftlane";
    auto got = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, target.string());
    EXPECT_FALSE(fs::exists(f.cur()));
    EXPECT_EQ(wl::test::slurp(target / "Sales/plan.txt"), "plan");
    EXPECT_EQ(f.folder(), target.string());
    EXPECT_EQ(f.folder_on_disk(), target.string());
    EXPECT_EQ(f.store_root(), target);
    auto rel = localfiles::with_store_entry_rel(f.local, "a");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->rel, "Sales/plan.txt");
    EXPECT_EQ(f.verbs_written, 1);
    EXPECT_EQ(f.kicks(), 1u);
    EXPECT_FALSE(SYNC_HOLD.load());
    // The watcher follows the folder the configuration now names.
    EXPECT_TRUE(f.sync.watcher.with([](std::unique_ptr<FolderWatcher>& w) { return w != nullptr; }).value());
}

// Files on demand stores its switch only once the switch has succeeded: a folder that its
// filter is mounted over is not moved, whatever the setting says yet.
TEST(ChangeFolder, AFolderUnderTheFilterIsNotMoved) {
    if (!wl::test::have_fuse()) GTEST_SKIP() << "/dev/fuse is not usable here: the filter cannot be mounted";
    Folders f;
    f.synced("a", "plan.txt", "plan");
    auto id = cloudfiles::register_sync_root(f.cur(), "Weftlane", ",0", "1.0.0");
    ASSERT_TRUE(id) << id.error();
    struct Connection {
        std::string id;
        ~Connection() {
            cloudfiles::disconnect_sync_root();
            (void)cloudfiles::unregister_sync_root(id);
        }
    } connection{*id};
    auto nothing = std::make_shared<const cloudfiles::FetchFunction>(
        [](std::string_view, const cloudfiles::FetchSink&) -> std::expected<std::uint64_t, std::string> {
            return std::unexpected("no content here");
        });
    ASSERT_TRUE(cloudfiles::connect_sync_root(f.cur(), nothing));
    ASSERT_TRUE(platform::cf::filter_mounted(f.cur()));

    const fs::path target = f.tmp.path() / "other/Weftlane";
    auto got = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "on_demand");
    EXPECT_EQ(f.folder(), "");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(wl::test::slurp(platform::cf::backing_path(f.cur() / "plan.txt")), "plan");
}

TEST(ChangeFolder, AFolderNeverMadeMovesNothingAndTheStoreOpensOnTheNewOne) {
    Folders f;
    const fs::path target = f.tmp.path() / "deep/er/Weftlane";
    auto got = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(f.store_root(), target);
    EXPECT_TRUE(fs::is_directory(target / ".weftlane"));
    EXPECT_EQ(f.folder_on_disk(), target.string());
}

TEST(ChangeFolder, MovesAcrossFileSystemsByCopyAndRemovesTheOldFolder) {
    TempDir shm_holder;  // only for its unique name
    const fs::path shm = fs::path("/dev/shm") / shm_holder.path().filename();
    Folders f;
    const auto crosses = crosses_to_shm(f.tmp.path());
    ASSERT_TRUE(crosses) << crosses.error();
    if (!*crosses) GTEST_SKIP() << "/dev/shm is on the same file system as " << f.tmp.path();
    RemovedAtEnd cleanup{shm};

    f.synced("a", "Sales/plan.txt", "plan");
    wl::test::set_mtime(f.cur() / "Sales/plan.txt", 1'600'000'000);
    wl::test::write(f.tmp.path() / "outside/secret.txt", "secret");
    fs::create_symlink(f.tmp.path() / "outside/secret.txt", f.cur() / "Sales/link.txt");
    fs::create_directory_symlink(f.tmp.path() / "outside", f.cur() / "outside-dir");
    ASSERT_EQ(::mkfifo((f.cur() / "pipe").c_str(), 0600), 0);

    const fs::path target = shm / "Weftlane";
    auto got = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(fs::exists(f.cur()));
    EXPECT_EQ(wl::test::slurp(target / "Sales/plan.txt"), "plan");
    EXPECT_EQ(wl::test::mtime_of(target / "Sales/plan.txt"), 1'600'000'000);
    // Links stay links: nothing from outside the folder is pulled into it.
    EXPECT_TRUE(fs::is_symlink(target / "Sales/link.txt"));
    EXPECT_EQ(fs::read_symlink(target / "Sales/link.txt"), f.tmp.path() / "outside/secret.txt");
    EXPECT_TRUE(fs::is_symlink(target / "outside-dir"));
    EXPECT_FALSE(fs::exists(target / "pipe")) << "a pipe has no content to copy";
    EXPECT_EQ(f.store_root(), target);
    EXPECT_TRUE(localfiles::with_store_entry_rel(f.local, "a"));
    EXPECT_EQ(f.folder_on_disk(), target.string());
}

TEST(ChangeFolder, ACopyFailingHalfWayLeavesTheSourceAsItWas) {
    TempDir shm_holder;
    Folders f;
    // The target's longer name pushes the copy's deepest path past the system's limit, so
    // the copy fails after some files are in place, whatever the test's privileges.
    const std::size_t pad = std::min<std::size_t>(200, f.cur().string().size() + 150);
    const fs::path shm = fs::path("/dev/shm") / (shm_holder.path().filename().string() + std::string(pad, 'n'));
    ASSERT_GT((shm / "Weftlane").string().size(), f.cur().string().size() + 120);
    const auto crosses = crosses_to_shm(f.tmp.path());
    ASSERT_TRUE(crosses) << crosses.error();
    if (!*crosses) GTEST_SKIP() << "/dev/shm is on the same file system as " << f.tmp.path();
    RemovedAtEnd cleanup{shm};

    f.synced("a", "a-first.txt", "first");
    fs::path deep = f.cur() / "z";
    while (deep.string().size() + 151 < 3980) deep /= std::string(150, 'd');
    if (auto rest = 3980 - deep.string().size() - 1; rest > 0) deep /= std::string(rest, 'e');
    wl::test::write(deep / "last.txt", "last");
    ASSERT_TRUE(fs::exists(deep / "last.txt"));

    const fs::path target = shm / "Weftlane";
    auto got = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("copy: ")) << got.error();
    EXPECT_FALSE(fs::exists(target)) << "the partial copy is removed";
    EXPECT_EQ(wl::test::slurp(f.cur() / "a-first.txt"), "first");
    EXPECT_EQ(wl::test::slurp(deep / "last.txt"), "last");
    EXPECT_EQ(f.folder(), "");
    EXPECT_EQ(f.store_root(), f.cur());
    EXPECT_TRUE(localfiles::with_store_entry_rel(f.local, "a"));
    EXPECT_EQ(f.verbs_written, 1) << "the hold is undone on every way out";
    EXPECT_FALSE(SYNC_HOLD.load());
}

TEST(ChangeFolder, UnsavedStoreChangesMoveWithTheFolderAndAFailedSaveRefuses) {
    Folders f;
    f.synced("a", "plan.txt", "plan");
    // A change whose save failed lives only in memory, noted for the next save.
    (void)f.local.with_store([](localstore::LocalStore& s) -> std::expected<void, std::string> {
        s.manifest.entries["b"] = wl::test::entry("b", "notes.txt");
        localstore::note_changed(s, "b");
        return {};
    });

    localstore::set_checkpoint_hook([](std::string_view where) { return where == "manifest:before-rename" ? EIO : 0; });
    const fs::path target = f.tmp.path() / "other/Weftlane";
    auto refused = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(f.cur() / "plan.txt"));
    EXPECT_EQ(f.folder(), "");
    EXPECT_FALSE(SYNC_HOLD.load());

    localstore::set_checkpoint_hook(nullptr);
    auto moved = change_sync_folder(f.sync, f.local, target, kQuick);
    ASSERT_TRUE(moved) << moved.error();
    auto on_disk = localstore::read_manifest(wl::test::slurp(localstore::manifest_path(target))).value();
    EXPECT_TRUE(on_disk.entries.contains("a"));
    EXPECT_TRUE(on_disk.entries.contains("b")) << "the unsaved entry was saved before the move";
}

TEST(ChangeFolder, WaitsForARunningPassAndGivesUpWithBusy) {
    Folders f;
    f.synced("a", "plan.txt", "plan");
    const fs::path target = f.tmp.path() / "other/Weftlane";

    f.sync.running.store(true);
    auto gave_up = change_sync_folder(f.sync, f.local, target, FolderChangeWait{std::chrono::milliseconds(1), 5});
    EXPECT_EQ(gave_up ? "moved" : gave_up.error(), "busy");
    EXPECT_TRUE(fs::exists(f.cur() / "plan.txt"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(SYNC_HOLD.load());
    EXPECT_EQ(f.verbs_written, 1);

    // A pass that ends during the wait lets the move go on; a second change meanwhile is
    // refused instead of moving the same folder at the same time.
    auto first = std::async(std::launch::async, [&] {
        return change_sync_folder(f.sync, f.local, target, FolderChangeWait{std::chrono::milliseconds(2), 100000});
    });
    ASSERT_TRUE(eventually([] { return SYNC_HOLD.load(); }));
    auto second = change_sync_folder(f.sync, f.local, f.tmp.path() / "third/Weftlane", kQuick);
    EXPECT_EQ(second ? "moved" : second.error(), "busy");
    EXPECT_TRUE(SYNC_HOLD.load()) << "the refused change leaves the running one's hold alone";
    f.sync.running.store(false);
    auto moved = first.get();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(wl::test::slurp(target / "plan.txt"), "plan");
    EXPECT_FALSE(fs::exists(f.tmp.path() / "third"));
}

TEST(ChangeFolder, ABrokenStoreLockAnswersBusyAndUndoesTheHold) {
    Folders f;
    f.synced("a", "plan.txt", "plan");
    try {
        (void)f.local.with_store([](localstore::LocalStore& s) -> std::expected<void, std::string> {
            localstore::ChangeScope change(s);
            throw std::runtime_error("half-way");
        });
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(f.local.broken());
    auto got = change_sync_folder(f.sync, f.local, f.tmp.path() / "other/Weftlane", kQuick);
    EXPECT_EQ(got ? "moved" : got.error(), "busy");
    EXPECT_TRUE(fs::exists(f.cur() / "plan.txt"));
    EXPECT_FALSE(SYNC_HOLD.load());
    EXPECT_EQ(f.verbs_written, 1);
    EXPECT_EQ(f.kicks(), 1u);
}
