/*
 * Tests how edits to local files are found against the entries recorded at their last sync. The
 * digest helpers come first, then the two per-entry questions `is_changed` and
 * `is_changed_before_loss`, which part ways when content cannot be read. `local_changes` goes over
 * the whole record, returning rows for changed and gone files and saving refreshed times.
 * `FolderStat`, which looks files up relative to a root, is held to the answers of a plain
 * `file_stat`. Each test builds its own temporary tree, so no state passes between them.
 */
#include "localstore/changes.h"

#include "localstore/hash.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

}  // namespace

TEST(Sha256Hex, KnownDigestsStreamedOrNot) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir tmp;
    // The extra 17 bytes make the length odd, so the last piece is a partial one whatever power of
    // two the pieces have.
    std::string big(3 * 1024 * 1024 + 17, 'q');  // spans several read pieces
    write(tmp.path() / "big", big);
    EXPECT_EQ(sha256_file(tmp.path() / "big").value(), sha256_hex(big));
    EXPECT_EQ(sha256_file(tmp.path() / "none").error(), "No such file or directory (os error 2)");
}

TEST(IsChanged, SizeAndTimeFirstThenContent) {
    Store st;
    auto hooks = std::make_shared<FakeHooks>();
    st.s.hooks = hooks;
    synced_file(st.s, "same", "same.txt", "aaaa");
    synced_file(st.s, "untouched", "untouched.txt", "aaaa");
    synced_file(st.s, "edited", "edited.txt", "aaaa");
    synced_file(st.s, "touched", "touched.txt", "aaaa");
    synced_file(st.s, "online", "online.txt", "aaaa", Keep::online);
    synced_file(st.s, "placeholder", "ph.txt", "aaaa");
    synced_file(st.s, "gone", "gone.txt", "aaaa");
    synced_file(st.s, "upper", "upper.txt", "aaaa");
    synced_file(st.s, "old", "old.txt", "aaaa");
    // Same size and second with other bytes: never read, so unchanged.
    write(st.at("same.txt"), "bbbb");
    // The write above moved the time to now. Without setting it back, the differing time would
    // lead to a hash and the entry would count as changed.
    set_mtime(st.at("same.txt"), 1'700'000'000);
    write(st.at("edited.txt"), "bbbbb");
    // The time differs but the size does not, so the content is hashed; it still matches, and the
    // entry stays unchanged.
    set_mtime(st.at("touched.txt"), 1'700'000'100);
    write(st.at("online.txt"), "different");
    write(st.at("ph.txt"), "different");
    // This entry is not `Keep::online`; only the hook's answer for its path keeps the different
    // content from counting as an edit.
    hooks->online.insert(st.at("ph.txt").string());
    fs::remove(st.at("gone.txt"));
    std::string upper = sha256_hex("aaaa");
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Digests compare as text, so upper-case digits do not match the computed lower-case ones. The
    // new time set below is what forces that comparison; with size and time equal the digest would
    // not be looked at.
    st.s.manifest.entries.at("upper").sha = upper;
    set_mtime(st.at("upper.txt"), 1'700'000'100);
    // A time before 1970 is negative. It differs from the recorded one, so the unchanged content
    // decides here too.
    set_mtime(st.at("old.txt"), -100);

    // Both answers agree in every row of this table; the next test covers where they differ.
    struct Case {
        const char* id;
        bool changed;
        bool before_loss;
    };
    const Case cases[] = {
        {"same", false, false},  {"untouched", false, false},  {"edited", true, true},
        {"touched", false, false}, {"online", false, false},   {"placeholder", false, false},
        {"gone", false, false},  {"upper", true, true},        {"old", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_changed(st.s, st.e(c.id)), c.changed) << c.id;
        EXPECT_EQ(is_changed_before_loss(st.s, st.e(c.id)), c.before_loss) << c.id;
    }
}

TEST(IsChanged, UnreadableCountsAsChangedOnlyBeforeLoss) {
    Store st;
    synced_file(st.s, "dir", "dir.txt", "aaaa");
    fs::remove(st.at("dir.txt"));
    fs::create_directories(st.at("dir.txt"));  // there, but its content cannot be read
    synced_file(st.s, "link", "link.txt", "aaaa");
    fs::remove(st.at("link.txt"));
    // The link itself exists though its target does not, so before a loss it counts as changed,
    // unlike the removed file of the test above.
    fs::create_symlink("/nonexistent/target", st.at("link.txt"));
    synced_file(st.s, "fifo", "fifo.txt", "aaaa");
    fs::remove(st.at("fifo.txt"));
    ASSERT_EQ(::mkfifo(st.at("fifo.txt").c_str(), 0644), 0);  // reading it would block for ever
    for (const char* id : {"dir", "link", "fifo"}) {
        EXPECT_FALSE(is_changed(st.s, st.e(id))) << id;
        EXPECT_TRUE(is_changed_before_loss(st.s, st.e(id))) << id;
    }
    auto rows = local_changes(st.s);
    ASSERT_EQ(rows.size(), 1u);  // the link cannot be stat'ed: gone; folder and pipe are passed over
    EXPECT_EQ(rows[0].id, "link");
    EXPECT_EQ(rows[0].what, "gone");
}

TEST(LocalChanges, RowsInIdOrderAndRefreshedTimes) {
    Store st;
    // Created out of id order, so that rows in creation order would fail the comparison.
    synced_file(st.s, "c-edit", "e.txt", "aaaa");
    synced_file(st.s, "b-gone", "g.txt", "gone content");
    synced_file(st.s, "a-touch", "t.txt", "same");
    synced_file(st.s, "d-online", "o.txt", "x", Keep::online);
    // An online entry needs no local file, so its absence gives no row.
    fs::remove(st.at("o.txt"));
    write(st.at("e.txt"), "edited");
    fs::remove(st.at("g.txt"));
    set_mtime(st.at("t.txt"), 1'700'000'500);

    auto rows = local_changes(st.s);
    // A gone row carries the recorded digest and size 0; a changed row carries the digest and size
    // of what is on disk now, 6 bytes for "edited".
    const std::vector<LocalChange> want = {
        {"b-gone", "gone", "v-b-gone", sha256_hex("gone content"), 0},
        {"c-edit", "changed", "v-c-edit", sha256_hex("edited"), 6},
    };
    EXPECT_EQ(rows, want);
    // The touched file gives no row, but its new time is kept in memory and in the saved record,
    // so the next call need not hash it again.
    EXPECT_EQ(st.e("a-touch").mtime, 1'700'000'500);
    EXPECT_EQ(st.on_disk().entries.at("a-touch").mtime, 1'700'000'500);
    EXPECT_EQ(to_json(rows[0]).dump(), R"({"id":"b-gone","what":"gone","base":"v-b-gone","sha":")" +
                                           sha256_hex("gone content") + R"(","size":0})");

    // Nothing to refresh the second time: the record is not written again.
    SaveCounter none;
    // The same rows come back: reporting a change does not mark it as synced.
    EXPECT_EQ(local_changes(st.s), want);
    EXPECT_EQ(none.saves(), 0);
}

TEST(FolderStat, AgreesWithAStatOfTheWholePathWhateverTheOrder) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    write(root / "top.txt", "1");
    write(root / "A/a.txt", "22");
    write(root / "A/B/b.txt", "333");
    write(root / "elsewhere/t.txt", "4444");
    fs::create_symlink(root / "A/a.txt", root / "A/link.txt");      // followed, as stat does
    fs::create_symlink(root / "elsewhere", root / "Linked");        // a folder reached through a link
    fs::create_symlink(root / "nowhere", root / "A/dangling.txt");  // no file behind it
    write(root / "A/file", "x");
    // The order leaves folders and returns to them, and includes a path through a regular file
    // (`A/file/x`) and a folder itself (`A/B`).
    const char* rels[] = {"A/a.txt",        "A/B/b.txt", "A/a.txt",     "top.txt",    "A/link.txt",
                          "Linked/t.txt",   "A/missing", "Gone/x.txt",  "A/dangling.txt",
                          "A/file/x",       "A/B",       "A/a.txt"};
    FolderStat folders(root);
    for (const char* rel : rels) EXPECT_EQ(folders.stat(rel), file_stat(root / rel)) << rel;
    // A fixed expectation, since the loop above would also pass if both sides wrongly found
    // nothing.
    EXPECT_EQ(folders.stat("A/B/b.txt"), (FileStat{3, mtime_of(root / "A/B/b.txt")}));
    // A folder removed after it was opened: its files are gone, as a stat of their path says.
    fs::remove_all(root / "A/B");
    EXPECT_EQ(folders.stat("A/B/b.txt"), std::nullopt);
}

// Entries in id order lie in folders all over the tree; each folder's files are looked at
// together, and each answer must still reach its own entry.
TEST(LocalChanges, EntriesOfInterleavedFoldersEachGetTheirOwnFile) {
    Store st;
    // Holds the root, a nested folder, two names sharing a prefix (`a/b` and `a/bb`) and an
    // upper-case one, which sorts before the lower-case names.
    const char* folders[] = {"", "a", "a/b", "c", "a/bb", "Z"};
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) {
        // Starting at 100 keeps three digits throughout, so text order of the ids equals the order
        // of `i`.
        const std::string id = "e" + std::to_string(100 + i);
        const std::string folder = folders[i % std::size(folders)];
        synced_file(st.s, id, (folder.empty() ? "" : folder + "/") + "f" + std::to_string(i) + ".txt",
                    "content " + std::to_string(i));
        ids.push_back(id);
    }
    write(st.at("a/b/f2.txt"), "edited two");
    write(st.at("Z/f59.txt"), "edited fifty-nine");
    fs::remove(st.at("f6.txt"));
    fs::remove_all(st.at("c"));  // every file of one folder gone at once

    std::vector<LocalChange> want;
    for (int i = 0; i < 60; ++i) {
        const std::string id = "e" + std::to_string(100 + i);
        // Folders repeat every six files: 2 falls in `a/b`, 59 in `Z` (59 % 6 = 5), 6 in the root,
        // and remainder 3 in `c`. That makes 2 changed rows and 11 gone ones, already in id order.
        if (i == 2) want.push_back({id, "changed", "v-" + id, sha256_hex("edited two"), 10});
        else if (i == 59) want.push_back({id, "changed", "v-" + id, sha256_hex("edited fifty-nine"), 17});
        else if (i == 6 || i % 6 == 3) want.push_back({id, "gone", "v-" + id, st.e(id).sha, 0});
    }
    EXPECT_EQ(local_changes(st.s), want);
}
