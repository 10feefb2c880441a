#include "localstore/scan.h"

#include "localstore/changes.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

using namespace wl::localstore;
using namespace wl::test;

TEST(ScanSkips, TemporaryPartialAndSystemNames) {
    struct Case {
        const char* name;
        bool skipped;
    };
    const Case cases[] = {
        {"Report.TMP", true},        {"notes.Swp", true},     {"setup.EXE.crdownload", true},
        {"movie.weftlane-part", true}, {"Desktop.ini", true}, {"Thumbs.db", true},
        {"Icon\r", true},            {".git", true},          {"~old", true},
        {"~ab", true},               {"x.temp", true},        {"x.part", true},
        {"x.partial", true},         {"x.download", true},    {"x.lnk", true},
        {"x.BAK", true},             {"ab", false},           {"report.pdf", false},
        {"Icon", false},             {"thumbs.db.txt", false}, {"a.tmp.txt", false},
        {"ΣΑΣ.TMP", true},           {"tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_skips_name(c.name), c.skipped) << c.name;
}

TEST(ScanFolder, ListsNewFilesInByteOrder) {
    TempDir tmp;
    LocalStore s = open_store(tmp.path() / "root").value();
    as_case_folding(s);  // known paths in any case
    auto at = [&](const char* rel) { return s.root / rel; };
    for (const char* rel : {"a.txt", "B.txt", "a/b.txt", "ab.txt", "deep/er/x.bin", "Known/ΟΔΟΣ",
                            "Known/Online.txt", ".git/config", "~old/y", "sub/Thumbs.db", "sub/keep.md"})
        write(at(rel), "12345");
    set_mtime(at("a.txt"), 1'600'000'000);
    set_mtime(at("sub/keep.md"), -10);  // before 1970: passed over
    s.manifest.entries["k1"] = entry("k1", "known/\u03bf\u03b4\u03bf\u03c2");  // final sigma: U+03C2
    s.manifest.entries["k2"] = entry("k2", "KNOWN/online.TXT", "", 0, 0, Keep::online);
    TempDir outside;
    write(outside.path() / "secret.txt", "x");
    fs::create_directory_symlink(outside.path(), at("linked"));
    fs::create_symlink(outside.path() / "secret.txt", at("file-link.txt"));

    auto rows = scan_folder(s);
    std::vector<std::string> rels;
    for (const auto& r : rows) rels.push_back(r.rel);
    EXPECT_EQ(rels, (std::vector<std::string>{"B.txt", "a.txt", "a/b.txt", "ab.txt", "deep/er/x.bin"}));
    EXPECT_EQ(rows[1], (ScannedFile{"a.txt", 5, 1'600'000'000}));

    TempDir none;
    LocalStore missing;
    missing.root = none.path() / "not-there";
    EXPECT_TRUE(scan_folder(missing).empty());
}

// A record far larger than a handful of paths: every recorded path, whichever slot of the
// lookup it lands in, is known, and only the files the record lacks are listed.
TEST(ScanFolder, KnowsEveryPathOfALargeRecord) {
    TempDir tmp;
    LocalStore s = open_store(tmp.path() / "root").value();
    std::vector<std::string> want;
    for (int i = 0; i < 700; ++i) {
        const std::string rel = "d" + std::to_string(i % 7) + "/n" + std::to_string(i);
        write(s.root / rel, "x");
        if (i % 97 == 5) want.push_back(rel);
        else s.manifest.entries["k" + std::to_string(i)] = entry("k" + std::to_string(i), rel);
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> rels;
    for (const auto& r : scan_folder(s)) rels.push_back(r.rel);
    EXPECT_EQ(rels, want);
}

// The walk's findings answer for an entry only where it met the file at the path the entry
// records, as that entry spells it: a file moved, renamed in case, gone, below a folder the
// scan passes over or under a name it skips is left to a look of its own.
TEST(ScanFolder, FindingsStandOnlyForFilesMetAtTheirEntrysOwnPath) {
    TempDir tmp;
    LocalStore s = open_store(tmp.path() / "root").value();
    as_case_folding(s);
    struct Case {
        const char* id;
        const char* recorded;  // the entry's rel
        const char* on_disk;   // where its file is; nullptr: nowhere
        bool found;
    };
    const Case cases[] = {
        {"here", "A/here.txt", "A/here.txt", true},
        {"deep", "A/B/C/deep.txt", "A/B/C/deep.txt", true},
        {"top", "top.txt", "top.txt", true},
        {"greek", "A/οδος.txt", "A/οδος.txt", true},
        {"repaired", "A/bad\xEF\xBF\xBD.txt", "A/bad\xFF.txt", false},  // the disk's name is no UTF-8
        {"cased", "A/cased.txt", "A/CASED.txt", false},
        {"moved", "A/moved.txt", "B/moved.txt", false},
        {"gone", "A/gone.txt", nullptr, false},
        {"hidden", ".hidden/h.txt", ".hidden/h.txt", false},
        {"part", "A/data.weftlane-part", "A/data.weftlane-part", false},
    };
    for (const auto& c : cases) {
        s.manifest.entries[c.id] = entry(c.id, c.recorded);
        if (c.on_disk) {
            write(s.root / c.on_disk, c.id);
            set_mtime(s.root / c.on_disk, 1'650'000'000);
        }
    }

    WalkFindings found;
    std::vector<std::string> listed;
    for (const auto& r : scan_folder(s, &found)) listed.push_back(r.rel);
    EXPECT_EQ(listed, std::vector<std::string>{"B/moved.txt"});
    for (const auto& c : cases) {
        const auto st = found.file_stat_at(c.recorded);
        EXPECT_EQ(st.has_value(), c.found) << c.id;
        if (st) {
            EXPECT_EQ(*st, (FileStat{std::string_view(c.id).size(), 1'650'000'000})) << c.id;
        }
    }
    EXPECT_FALSE(found.file_stat_at("B/moved.txt"));  // a new file's path is no entry's
    // Taken by the change walk, the findings give what its own looks give.
    SeenFiles with, without;
    EXPECT_EQ(local_changes(s, &with, &found), local_changes(s, &without));
    ASSERT_EQ(with.size(), without.size());
    for (std::size_t i = 0; i < with.size(); ++i) EXPECT_EQ(with[i].st, without[i].st) << with[i].id;
}

// Folders of thousands of files, in more folders than there are walkers: every file is met
// once, each known one with its own size, each new one listed.
TEST(ScanFolder, ThousandsOfFilesAreEachLookedAtOnce) {
    TempDir tmp;
    LocalStore s = open_store(tmp.path() / "root").value();
    std::vector<std::string> want;
    const int n = 6000;
    for (int i = 0; i < n; ++i) {
        const std::string rel = "d" + std::to_string(i % 3) + "/e" + std::to_string(i % 17) + "/f" + std::to_string(i);
        write(s.root / rel, std::string(static_cast<std::size_t>(i % 50), 'x'));
        if (i % 11 == 0) want.push_back(rel);
        else s.manifest.entries["k" + std::to_string(i)] = entry("k" + std::to_string(i), rel);
    }
    std::sort(want.begin(), want.end());
    WalkFindings found;
    const auto before = file_looks();
    std::vector<std::string> rels;
    for (const auto& r : scan_folder(s, &found)) {
        rels.push_back(r.rel);
        EXPECT_EQ(r.size, std::stoul(r.rel.substr(r.rel.find('f') + 1)) % 50) << r.rel;
    }
    EXPECT_EQ(file_looks() - before, static_cast<std::uint64_t>(n));
    EXPECT_EQ(rels, want);
    for (const auto& [id, e] : s.manifest.entries) {
        const auto st = found.file_stat_at(e.rel);
        ASSERT_TRUE(st) << e.rel;
        EXPECT_EQ(st->size, std::stoul(e.rel.substr(e.rel.find('f') + 1)) % 50) << e.rel;
    }
}

// A folder whose name is no UTF-8 is listed under its repaired name, so the files below it
// take paths that another folder, one whose name truly holds the replacement character, may
// record. Met there, a file stands in for nothing: the entry's own file is looked at where it
// is, and found gone when it is gone, edited when the user edited it. Folders of several such
// names are made, so that one of them is met after the entry's own whatever order the file
// system lists them in.
TEST(ScanFolder, AFileBelowARepairedFolderNameIsNoFindingForAnEntry) {
    struct Case {
        const char* name;
        const char* own;  // the entry's own file now; nullptr: deleted by the user
        const char* want;
    };
    const Case cases[] = {
        {"deleted", nullptr, "gone"},
        {"edited", "the user's edit, longer", "changed"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        LocalStore s = open_store(tmp.path() / "root").value();
        const std::string recorded = "A\xEF\xBF\xBD/x.txt";  // U+FFFD, as the record holds it
        synced_file(s, "x", recorded, "same bytes");
        if (c.own) write(s.root / recorded, c.own);
        else fs::remove(s.root / recorded);
        // Folders whose names are not UTF-8 (a lone byte each, repaired to U+FFFD), each
        // holding a file of the entry's name, recorded size and time.
        for (int b = 0x80; b < 0x90; ++b) {
            const auto p = s.root / (std::string("A") + static_cast<char>(b) + "/x.txt");
            write(p, "same bytes");
            set_mtime(p, 1'700'000'000);
        }

        WalkFindings found;
        (void)scan_folder(s, &found);
        auto whats = [](const std::vector<LocalChange>& changes) {
            std::vector<std::string> out;
            for (const auto& ch : changes) out.push_back(ch.what + " " + ch.id);
            return out;
        };
        const std::vector<std::string> want{std::string(c.want) + " x"};
        EXPECT_EQ(whats(local_changes(s, nullptr, &found)), want) << c.name << ", with the walk's findings";
        EXPECT_EQ(whats(local_changes(s)), want) << c.name << ", each file looked at";
    }
}

// The folder may be reached by a path that is a link to it: a symbolic link the user chose as
// the folder, or the /proc/self/fd path by which the process reaches the files below the
// filter it mounted over the folder. An unchanged folder is walked once either way: each file
// new to the record is looked at once.
TEST(ScanFolder, AnUnchangedFolderReachedThroughALinkIsWalkedOnce) {
    TempDir tmp;
    const fs::path real = tmp.path() / "real";
    const int n = 60;
    for (int i = 0; i < n; ++i) write(real / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i)), "x");
    fs::create_directory_symlink(real, tmp.path() / "link");
    const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    for (const fs::path& root : {real, tmp.path() / "link", fs::path(by_fd)}) {
        LocalStore s = open_store(root).value();
        const auto before = file_looks();
        EXPECT_EQ(scan_folder(s).size(), static_cast<std::size_t>(n)) << root;
        EXPECT_EQ(file_looks() - before, static_cast<std::uint64_t>(n)) << root;
    }
    ::close(fd);
}

namespace {

// Enough that a walk takes a while; the moved file's two places among them.
constexpr std::size_t kFolders = 32, kFilesEach = 16;

// Moves a file back and forth between two folders of the tree at `real` while `s` scans it,
// each move at a random moment of a scan (as long as one took beforehand, whatever the load
// of the machine): how many of the scans listed the file at neither place or at both.
int scans_listing_a_moved_file_wrongly(const LocalStore& s, const fs::path& real, int rounds) {
    const std::string places[] = {"f7/traveller.txt", "f31/traveller.txt"};
    int at = fs::exists(real / places[0]) ? 0 : 1;
    const auto started = std::chrono::steady_clock::now();
    (void)scan_folder(s);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(7);
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto from = std::chrono::steady_clock::now();
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, took.count())(random));
        std::thread mover([&] {
            std::this_thread::sleep_until(from + delay);
            fs::rename(real / places[at], real / places[1 - at]);
        });
        const auto rows = scan_folder(s);
        mover.join();
        at = 1 - at;
        const auto listed = std::count_if(rows.begin(), rows.end(), [](const ScannedFile& r) {
            return r.rel.ends_with("/traveller.txt");
        });
        if (listed != 1 || rows.size() != kFolders * kFilesEach + 1) ++wrong;
    }
    return wrong;
}

void make_tree_with_traveller(const fs::path& real) {
    for (std::size_t f = 0; f < kFolders; ++f)
        for (std::size_t i = 0; i < kFilesEach; ++i) write(real / ("f" + std::to_string(f)) / ("x" + std::to_string(i)), "x");
    write(real / "f7/traveller.txt", "on its way");
}

}  // namespace

// A file moved between two folders while the walk reads them is listed once, at one of its
// two places: moved from a folder not read yet into one read already, one walk alone would
// meet it at neither place (and the pass would take it for deleted, then for a new file),
// moved the other way at both.
TEST(ScanFolder, AFileMovedDuringTheWalkIsListedOnce) {
    TempDir tmp;
    const fs::path real = tmp.path() / "root";
    make_tree_with_traveller(real);
    const LocalStore s = open_store(real).value();
    EXPECT_EQ(scans_listing_a_moved_file_wrongly(s, real, 300), 0) << "scans of 300";
}

// The same through the /proc/self/fd path by which the process reaches the folder below the
// filter it mounted over it: a file moved while the walk reads the tree is listed once.
TEST(ScanFolder, AFileMovedDuringTheWalkOfAFolderReachedByItsDescriptorIsListedOnce) {
    TempDir tmp;
    const fs::path real = tmp.path() / "root";
    make_tree_with_traveller(real);
    const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const LocalStore s = open_store("/proc/self/fd/" + std::to_string(fd)).value();
    EXPECT_EQ(scans_listing_a_moved_file_wrongly(s, real, 300), 0) << "scans of 300";
    ::close(fd);
}

// A program that keeps making and removing a file the scan passes over (a lock or swap file
// next to the one it edits) changes the folder during every walk. A file moved meanwhile is
// still listed once: what such a name does is no reason to take a walk's findings unchecked.
TEST(ScanFolder, AFileMovedWhileAPassedOverNameComesAndGoesIsListedOnce) {
    TempDir tmp;
    const fs::path real = tmp.path() / "root";
    make_tree_with_traveller(real);
    const LocalStore s = open_store(real).value();
    std::atomic<bool> done{false};
    std::thread editor([&] {
        const fs::path lock = real / "~lock.txt";
        while (!done) {
            write(lock, "");
            fs::remove(lock);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int wrong = scans_listing_a_moved_file_wrongly(s, real, 300);
    done = true;
    editor.join();
    EXPECT_EQ(wrong, 0) << "scans of 300";
}
