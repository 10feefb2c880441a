/*
 * Checks how a store's record of a file keeps up with what happens to the file: a reported sync, a
 * recorded read, a version change, an opening, a new online entry, a forgotten one. The tests
 * bring file and entry into step with synced_file, disturb the disk, call one operation, then look
 * at the entry in memory, at the saved record or at local_changes. The recorded modification time
 * links the sync tests: it is adopted only when the file still holds the recorded content, and
 * otherwise unverified_mtime takes its place so that the edit is still found. The read-only
 * lookups by id and by path come last.
 */
#include "localstore/record.h"

#include "localstore/changes.h"
#include "localstore/hash.h"
#include "localstore/read.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

}  // namespace

TEST(MarkSynced, AdoptsTimeOnlyForTheRecordedContent) {
    Store st;
    synced_file(st.s, "f", "f.txt", "old");
    write(st.at("f.txt"), "uploaded");
    set_mtime(st.at("f.txt"), 1'700'000'300);
    ASSERT_TRUE(mark_synced(st.s, "f", "v2", sha256_hex("uploaded")));
    EXPECT_EQ(st.e("f").mtime, 1'700'000'300);
    // "uploaded" has 8 bytes and "old" had 3, so the size was taken anew along with the time.
    EXPECT_EQ(st.e("f").size, 8u);
    EXPECT_TRUE(local_changes(st.s).empty());

    // The page read "uploaded" but the user saved an edit before the page reported it.
    write(st.at("f.txt"), "edited meanwhile");
    // The call succeeds although the file has moved on: v3 becomes the base, and the edit is
    // reported as a change on top of it.
    ASSERT_TRUE(mark_synced(st.s, "f", "v3", sha256_hex("uploaded")));
    EXPECT_EQ(st.e("f").mtime, unverified_mtime);
    auto rows = local_changes(st.s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].what, "changed");
    EXPECT_EQ(rows[0].base, "v3");
}

TEST(MarkSynced, MissingFileAndUnknownId) {
    Store st;
    synced_file(st.s, "f", "f.txt", "x");
    fs::remove(st.at("f.txt"));
    // A missing file is no error. The entry turns online and takes the empty version, while its
    // size stays at the 1 byte of "x".
    ASSERT_TRUE(mark_synced(st.s, "f", "", ""));
    EXPECT_EQ(st.e("f").keep, Keep::online);
    EXPECT_EQ(st.e("f").version, "");
    EXPECT_EQ(st.e("f").size, 1u);
    // Declared just before the refused call so that the count covers it: an unknown id must not
    // lead to a save.
    SaveCounter none;
    EXPECT_EQ(mark_synced(st.s, "nope", "v", "s").error(), "unknown");
    EXPECT_EQ(none.saves(), 0);
}

TEST(RecordEntry, ReplacesWholeWithWhatWasRead) {
    Store st;
    auto hooks = std::make_shared<FakeHooks>();
    st.s.hooks = hooks;
    synced_file(st.s, "f", "a/f.txt", "x", Keep::always);
    write(st.at("a/f.txt"), "content");
    const ReadStamp read = read_stamp(st.at("a/f.txt"));
    // Nothing of the old entry survives: keep falls from always to opened, and the hooks hear of
    // it as a mark that is not pinned.
    ASSERT_TRUE(record_entry(st.s, "f", "a/f.txt", "v9", read, "o", "fl", "it"));
    EXPECT_EQ(st.e("f"), (Entry{"f", "a/f.txt", "v9", sha256_hex("content"), 7, mtime_of(st.at("a/f.txt")),
                                Keep::opened, "o", "fl", "it"}));
    ASSERT_EQ(hooks->marks.size(), 1u);
    EXPECT_FALSE(hooks->marks[0].pinned);

    // Saved again after the bytes were read: the time is left to force a re-hash.
    write(st.at("a/f.txt"), "edited!");
    // "edited!" has 7 bytes, as "content" has, so the size cannot give the edit away. The entry
    // keeps the hash of the bytes that were read and goes without a verified time, which lets
    // is_changed find the difference.
    ASSERT_TRUE(record_entry(st.s, "f", "a/f.txt", "v10", read, "", "", ""));
    EXPECT_EQ(st.e("f").mtime, unverified_mtime);
    EXPECT_EQ(st.e("f").sha, sha256_hex("content"));
    EXPECT_TRUE(is_changed(st.s, st.e("f")));

    const auto before = st.e("f");
    EXPECT_EQ(record_entry(st.s, "f", "a/vanished.txt", "v", read, "", "", "").error(), "gone");
    EXPECT_EQ(st.e("f"), before);
    EXPECT_EQ(hooks->marks.size(), 3u);
    // No entry "g" exists, yet the complaint is about the path: record_entry may create an entry,
    // so a new id is fine, but a path leading out of the root is not.
    EXPECT_EQ(record_entry(st.s, "g", "../escape", "v", read, "", "", "").error(), "bad path");
}

// An upload reads the file, and the user saves it again before the upload is recorded:
// same size, same second, other bytes. Only the time to the nanosecond tells them apart.
TEST(MarkSyncedRead, AnEditDuringTheUploadStaysAChange) {
    Store st;
    synced_file(st.s, "f", "f.txt", "old");
    write(st.at("f.txt"), "sent");
    // utimensat takes the access time first, then the modification time. Here the nanoseconds are
    // 100 and further down 900 within the same second, so a comparison of whole seconds would see
    // no edit.
    timespec first[2] = {{1'700'000'300, 100}, {1'700'000'300, 100}};
    ::utimensat(AT_FDCWD, st.at("f.txt").c_str(), first, 0);
    const ReadStamp read = read_stamp(st.at("f.txt"));

    ASSERT_TRUE(mark_synced_read(st.s, "f", "v2", read));
    EXPECT_EQ(st.e("f").mtime, 1'700'000'300);
    EXPECT_EQ(st.e("f").sha, sha256_hex("sent"));
    EXPECT_TRUE(local_changes(st.s).empty());

    write(st.at("f.txt"), "edit");
    timespec second[2] = {{1'700'000'300, 900}, {1'700'000'300, 900}};
    ::utimensat(AT_FDCWD, st.at("f.txt").c_str(), second, 0);
    // The stamp is still the one taken of "sent", as in an upload that read the file before the
    // edit.
    ASSERT_TRUE(mark_synced_read(st.s, "f", "v3", read));
    EXPECT_EQ(st.e("f").version, "v3");
    EXPECT_EQ(st.e("f").sha, sha256_hex("sent"));
    auto rows = local_changes(st.s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].what, "changed");
    EXPECT_EQ(rows[0].base, "v3");
    // The row carries the hash of the bytes on disk now, while the entry above keeps the hash of
    // what was sent.
    EXPECT_EQ(rows[0].sha, sha256_hex("edit"));

    // Deleted before it was recorded: the local copy is gone, the entry is online.
    fs::remove(st.at("f.txt"));
    ASSERT_TRUE(mark_synced_read(st.s, "f", "v4", read));
    EXPECT_EQ(st.e("f").keep, Keep::online);
    EXPECT_EQ(mark_synced_read(st.s, "nope", "v", read).error(), "unknown");
}

TEST(UpdateEntryVersionAndMarkOpened, KeepRules) {
    Store st;
    synced_file(st.s, "gone", "gone.txt", "x", Keep::always);
    fs::remove(st.at("gone.txt"));
    ASSERT_TRUE(update_entry_version(st.s, "gone", "v2", "s2"));
    // Unlike mark_synced, which turns an entry without a file online and leaves its size, this
    // zeroes size and time and leaves keep as it was.
    EXPECT_EQ(std::tie(st.e("gone").size, st.e("gone").mtime, st.e("gone").keep),
              std::make_tuple(std::uint64_t{0}, std::int64_t{0}, Keep::always));
    EXPECT_EQ(update_entry_version(st.s, "nope", "v", "s").error(), "unknown");

    synced_file(st.s, "on", "on.txt", "filled", Keep::online);
    synced_file(st.s, "al", "al.txt", "kept", Keep::always);
    // Set after the entry was made, so finding this time in the entry shows that mark_opened took
    // it from the disk.
    set_mtime(st.at("on.txt"), 1'700'000'900);
    mark_opened(st.s, "on");
    mark_opened(st.s, "al");
    mark_opened(st.s, "nope");
    EXPECT_EQ(st.e("on").keep, Keep::opened);
    EXPECT_EQ(st.e("on").mtime, 1'700'000'900);
    // Opening raises online to opened but must not lower always.
    EXPECT_EQ(st.e("al").keep, Keep::always);
}

TEST(AddOnlineEntry, NeedsHooksAndMakesPlaceholders) {
    Store st;
    Meta m;
    m.id = "n";
    m.name = "plan.pdf";
    m.workspace = "W";
    m.version = "v";
    m.sha = "s";
    m.flow_id = "fl";
    // Without hooks nothing could make the placeholder, so the call is refused before the record
    // gains an entry.
    EXPECT_EQ(add_online_entry(st.s, m, 10, 5, "u").error(), "off");
    EXPECT_TRUE(st.s.manifest.entries.empty());
    auto hooks = std::make_shared<FakeHooks>();
    st.s.hooks = hooks;
    ASSERT_TRUE(add_online_entry(st.s, m, 10, 5, "u"));
    // The path is workspace, flow, name. The Meta has a flow id but no flow name, so the fallback
    // "u" fills the middle: W/u/plan.pdf.
    EXPECT_EQ(hooks->created, std::vector<std::string>{"W/u/plan.pdf"});
    EXPECT_EQ(st.e("n"), (Entry{"n", "W/u/plan.pdf", "v", "s", 10, 5, Keep::online, "", "fl", ""}));
    ASSERT_TRUE(add_online_entry(st.s, m, 99, 7, "u"));  // already there: no new placeholder
    EXPECT_EQ(hooks->created.size(), 1u);
    EXPECT_EQ(st.e("n").size, 10u);
}

TEST(ForgetEntry, DeletesOnlyUnchangedContent) {
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> touch;
        // Whether anything is left at the path. The entry itself goes in all four cases.
        bool file_stays;
    };
    const Case cases[] = {
        {"unchanged: deleted", [](const fs::path&) {}, false},
        {"edited: kept", [](const fs::path& p) { write(p, "edited"); }, true},
        {"already gone", [](const fs::path& p) { fs::remove(p); }, false},
        {"unreadable in its place: kept", [](const fs::path& p) {
             // A folder with something in it cannot be read as the recorded content, so it cannot
             // be shown to be unchanged and has to stay.
             fs::remove(p);
             fs::create_directories(p / "inner");
         }, true},
    };
    for (const auto& c : cases) {
        Store st;
        synced_file(st.s, "f", "f.txt", "content");
        c.touch(st.at("f.txt"));
        ASSERT_TRUE(forget_entry(st.s, "f")) << c.why;
        EXPECT_FALSE(st.s.manifest.entries.contains("f")) << c.why;
        // symlink_status looks at the path itself without following a link, and reports a missing
        // path as a status rather than by throwing.
        EXPECT_EQ(fs::exists(fs::symlink_status(st.at("f.txt"))), c.file_stays) << c.why;
        EXPECT_FALSE(st.on_disk().entries.contains("f")) << c.why;
    }
    Store st;
    EXPECT_EQ(forget_entry(st.s, "f").error(), "unknown");
}

TEST(ReadOperations, FilesPathsAndListings) {
    Store st;
    as_case_folding(st.s);  // paths from outside in another case
    synced_file(st.s, "b", "Work/plan.pdf", "pdf");
    synced_file(st.s, "a", "Work/Plan.PDF", "PDF");  // differs by ASCII case: smaller id wins
    synced_file(st.s, "c", "Work/empty.txt", "");
    synced_file(st.s, "d", "Über/x.txt", "x");
    EXPECT_EQ(read_entry_file(st.s, "c").value(), "");
    EXPECT_EQ(read_entry_file(st.s, "z").error(), "unknown");
    // Reading goes by the exact spelling and finds b's "pdf", though entry_for_path below answers
    // "a" for the same path.
    EXPECT_EQ(read_rel_file(st.s, "Work/plan.pdf").value(), "pdf");
    EXPECT_EQ(read_rel_file(st.s, "Work/none").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_rel_file(st.s, "../x").error(), "bad path");

    const std::string root = st.s.root.string();
    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    // The root must match by whole components: root + "-other" starts with the same characters but
    // is another folder. Backslashes count as separators, and the root alone names no entry.
    const Case cases[] = {
        {root + "/Work/plan.pdf", "a"},
        {root + "\\Work\\PLAN.pdf", "a"},
        {"/." + root + "//Work/plan.pdf", "a"},  // the root is compared as a path
        {root + "/über/x.txt", std::nullopt},  // only ASCII letters compare without case
        {root + "/Über/x.txt", "d"},
        {root, std::nullopt},
        {root + "-other/Work/plan.pdf", std::nullopt},
        {"/elsewhere/Work/plan.pdf", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_for_path(st.s, c.path), c.id) << c.path;
    auto upper = root;
    // Index 0 is the leading slash, so index 1 is the first letter: "/tmp" would become "/Tmp".
    // Case is ignored below the root, not in the root itself.
    upper[1] = static_cast<char>(std::toupper(upper[1]));
    EXPECT_EQ(entry_for_path(st.s, upper + "/Work/plan.pdf"), std::nullopt);

    // Sorted by id, although "b" was added before "a".
    EXPECT_EQ(entry_keys(st.s), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(entry_rows(st.s)[0], (EntryRow{"a", "Work/Plan.PDF", "v-a", "", Keep::opened}));
}
