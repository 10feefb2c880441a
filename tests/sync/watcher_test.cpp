// The folder watcher on real inotify, and its filter: what gives a kick and what does not.
#include "sync/sync.h"
#include "sync/watcher.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace wl::sync;
using namespace std::chrono_literals;
using wl::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Kicks as the sync thread would receive them.
struct Kicks {
    KickChannel channel;
    KickSender sender{channel.queue};
    KickReceiver rx{channel.queue};

    // Whether a kick comes within the limit (taken), after the filesystem's events settle.
    bool got(std::chrono::milliseconds limit = 2s) {
        return rx.wait_until(std::chrono::steady_clock::now() + limit) == KickReceiver::Woken::kick;
    }
    // Waits a moment, then takes every kick that came.
    int settle() {
        std::this_thread::sleep_for(150ms);
        int n = 0;
        while (rx.wait_until(std::chrono::steady_clock::now()) == KickReceiver::Woken::kick) ++n;
        return n;
    }
};

std::unique_ptr<FolderWatcher> watching(const fs::path& root, Kicks& k) {
    auto w = FolderWatcher::create([&k, root](const WatchResult& r) { watch_event_filter(r, k.sender, root); });
    EXPECT_TRUE(w) << w.error();
    auto ok = (*w)->watch(root);
    EXPECT_TRUE(ok) << ok.error();
    return std::move(*w);
}

}  // namespace

TEST(WatchFilter, WhatCountsAsAChange) {
    const fs::path root = "/home/u/Weftlane";
    struct Case {
        WatchKind kind;
        std::vector<fs::path> paths;
        bool kick;
        fs::path base = "/home/u/Weftlane";
    };
    const Case cases[] = {
        {WatchKind::modify, {root / "W/a.txt"}, true},
        {WatchKind::modify, {root / ".weftlane/manifest.json"}, false},
        {WatchKind::create, {root / "W/a.weftlane-part"}, false},
        {WatchKind::create, {root / "W/a.weftlane-part", root / ".weftlane"}, false},
        {WatchKind::rename, {root / "W/a.weftlane-part", root / "W/a.txt"}, true},
        {WatchKind::create, {root / ".Weftlane/x"}, true},  // letter case counts
        {WatchKind::create, {root / "W/.weftlane-part"}, true},  // a leading dot starts no extension
        {WatchKind::create, {root / "W/a.weftlane-part.txt"}, true},
        {WatchKind::create, {root / "W/.weftlane.txt"}, true},
        {WatchKind::access, {root / "W/a.txt"}, false},
        {WatchKind::modify, {}, false},
        // A sync folder that lies in a folder of that name still sees its changes.
        {WatchKind::modify, {"/srv/.weftlane/Sync/a.txt"}, true, "/srv/.weftlane/Sync"},
    };
    for (const auto& c : cases) {
        Kicks k;
        watch_event_filter(WatchEvent{c.kind, c.paths}, k.sender, c.base);
        EXPECT_EQ(k.settle() != 0, c.kick) << (c.paths.empty() ? "no path" : c.paths.back().string());
    }
    Kicks k;
    watch_event_filter(WatchError{"gone"}, k.sender, root);
    EXPECT_EQ(k.settle(), 0);
}

TEST(FolderWatcher, NewFoldersAreWatchedAndTheStoresOwnFilesAreNot) {
    TempDir tmp;
    const fs::path root = tmp.path() / "Weftlane";
    fs::create_directories(root / "W/Sales");
    Kicks k;
    auto w = watching(root, k);

    wl::test::write(root / "W/Sales/a.txt", "a");  // a folder there at the start
    EXPECT_TRUE(k.got());
    k.settle();

    // The store's bookkeeping and its partial downloads give nothing.
    wl::test::write(root / ".weftlane/manifest.json", "{}");
    wl::test::write(root / "W/Sales/b.weftlane-part", "partial");
    EXPECT_EQ(k.settle(), 0);
    fs::rename(root / "W/Sales/b.weftlane-part", root / "W/Sales/b.txt");  // moved into place: a change
    EXPECT_TRUE(k.got());
    k.settle();

    // A folder made after the start gets a watch of its own: a file made in it later is seen.
    fs::create_directories(root / "New/Deep");
    EXPECT_TRUE(k.got());
    k.settle();
    wl::test::write(root / "New/Deep/c.txt", "c");
    EXPECT_TRUE(k.got());
    k.settle();

    // A folder moved inside the tree keeps its watch under its new name.
    fs::rename(root / "New", root / "Renamed");
    EXPECT_TRUE(k.got());
    k.settle();
    wl::test::write(root / "Renamed/Deep/d.txt", "d");
    EXPECT_TRUE(k.got());
    k.settle();

    // A folder moved in from outside brings what it holds under watch.
    fs::create_directories(tmp.path() / "outside/inner");
    fs::rename(tmp.path() / "outside", root / "Came");
    EXPECT_TRUE(k.got());
    k.settle();
    wl::test::write(root / "Came/inner/e.txt", "e");
    EXPECT_TRUE(k.got());
    k.settle();

    // Reading a file is no change.
    EXPECT_EQ(wl::test::slurp(root / "Came/inner/e.txt"), "e");
    EXPECT_EQ(k.settle(), 0);
}

TEST(FolderWatcher, StartedByTheSyncOnAFolderThatIsNotThereYet) {
    TempDir tmp;
    SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path() / "home"};
    Config c;
    c.device_id = "d";
    c.folder = (tmp.path() / "not/yet").string();
    save_sync_config(paths, c);
    Sync sync(paths);
    Timings t;
    t.first = 60s;
    t.settle = 1ms;
    sync.timings = t;
    int cycles = 0;
    std::mutex m;
    std::condition_variable cv;
    sync.links.emit = [&](const fw::Json&) {
        std::lock_guard l(m);
        ++cycles;
        cv.notify_all();
    };
    ASSERT_TRUE(start_sync(sync));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "not/yet"));
    wl::test::write(tmp.path() / "not/yet/a.txt", "a");
    // The watcher's kick runs a cycle, which (without a key) publishes "needs_key".
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return cycles >= 1; }));
}
