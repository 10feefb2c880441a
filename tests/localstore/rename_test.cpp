/*
 * Checks the operations that change an entry's path and its local file together: taking the
 * platform's name, moving to another folder or item, and setting a file aside as a conflict copy.
 * The two renames refuse without an error, by false or an empty optional, when the target is taken
 * on disk or in the record, when the file has unsent edits, or when only letter case would change;
 * an unknown id is an error. keep_conflict_copy tries the names conflict_copy_name builds for
 * rising numbers. It leaves the entry at the old path, marked as set aside, until put_file brings
 * the platform's version there.
 */
#include "localstore/rename.h"

#include "localstore/put.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

// Counts characters rather than bytes by leaving out UTF-8 continuation bytes, which have the form
// 10xxxxxx and so give 0x80 under the mask 0xC0. "ä" is the two bytes C3 A4 and counts once. The
// text must be valid UTF-8 for the count to mean anything.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

TEST(RenameEntryFile, TakesThePlatformNameUnlessItWouldClashOrLoseEdits) {
    // What is disturbed between the sync and the rename. Plain disturbs nothing, so its cases turn
    // on the new name alone.
    enum class Setup { plain, missing, changed, taken_on_disk, taken_by_entry };
    struct Case {
        const char* name;
        Setup setup;
        std::string new_name;
        bool renamed;
        std::string rel_after;
    };
    // Names are compared after being made fit for the disk: "plan?.pdf" becomes "plan_.pdf", and
    // "report.pdf. " loses its final dot and space, which leaves the old name and nothing to do.
    const Case cases[] = {
        {"plain rename", Setup::plain, "plan?.pdf", true, "W/F/plan_.pdf"},
        {"letter case only", Setup::plain, "Report.pdf", false, "W/F/report.pdf"},
        {"same safe name", Setup::plain, "report.pdf. ", false, "W/F/report.pdf"},
        {"missing local copy", Setup::missing, "new.pdf", true, "W/F/new.pdf"},
        {"unsent edits", Setup::changed, "new.pdf", false, "W/F/report.pdf"},
        {"name taken on disk", Setup::taken_on_disk, "new.pdf", false, "W/F/report.pdf"},
        {"name taken by an entry", Setup::taken_by_entry, "NEW.pdf", false, "W/F/report.pdf"},
    };
    for (const auto& c : cases) {
        Store st;
        as_case_folding(st.s);  // names in another case
        synced_file(st.s, "a", "W/F/report.pdf", "pdf");
        if (c.setup == Setup::missing) fs::remove(st.at("W/F/report.pdf"));
        if (c.setup == Setup::changed) write(st.at("W/F/report.pdf"), "edited");
        if (c.setup == Setup::taken_on_disk) write(st.at("W/F/new.pdf"), "other");
        // Only the record gets this entry, with no file behind it, so the refusal of "NEW.pdf" has
        // to come from the record, compared without letter case.
        if (c.setup == Setup::taken_by_entry) st.s.manifest.entries["b"] = entry("b", "W/F/new.pdf");
        auto r = rename_entry_file(st.s, "a", c.new_name);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // A refusal is a successful result holding false, which is why the result is asserted
        // first.
        EXPECT_EQ(*r, c.renamed) << c.name;
        EXPECT_EQ(st.s.manifest.entries.at("a").rel, c.rel_after) << c.name;
        if (c.renamed) {
            EXPECT_EQ(st.on_disk().entries.at("a").rel, c.rel_after) << c.name;
        }
        // Covers renamed and refused cases alike: the bytes must be wherever the record says they
        // are.
        if (c.setup == Setup::plain) {
            EXPECT_EQ(slurp(st.at(c.rel_after)), "pdf") << c.name;
        }
    }
    Store st;
    EXPECT_EQ(rename_entry_file(st.s, "nobody", "x").error(), "unknown");
}

TEST(RenameInFolder, MovesAndRemovesTheFoldersItEmptied) {
    Store st;
    as_case_folding(st.s);  // the refusals below in another case
    synced_file(st.s, "a", "W/Flow/Item/a.txt", "aaaa");
    synced_file(st.s, "b", "W/Keep/Item/b.txt", "b");
    synced_file(st.s, "c", "W/Keep/Item/c.txt", "c");
    synced_file(st.s, "d", "V/Flow/d.txt", "d");
    // A file the folder scan passes over still counts as content when the move decides whether a
    // folder is empty.
    write(st.at("W/Hidden/Item/desktop.ini"), "[.ShellClassInfo]");
    synced_file(st.s, "e", "W/Hidden/Item/e.txt", "e");

    auto r = rename_in_folder(st.s, "a", "W/Other", "flow2", "item2");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "W/Other/a.txt");
    EXPECT_FALSE(fs::exists(st.at("W/Flow")));  // both emptied levels went
    EXPECT_TRUE(fs::exists(st.at("W")));
    const Entry moved = st.on_disk().entries.at("a");
    EXPECT_EQ(moved.rel, "W/Other/a.txt");
    EXPECT_EQ(moved.flow, "flow2");
    EXPECT_EQ(moved.item, "item2");
    EXPECT_EQ(moved.size, 4u);
    EXPECT_EQ(slurp(st.at("W/Other/a.txt")), "aaaa");

    ASSERT_TRUE(rename_in_folder(st.s, "b", "W/Other", "", ""));
    EXPECT_TRUE(fs::exists(st.at("W/Keep/Item/c.txt")));  // a folder that still holds a file stays
    ASSERT_TRUE(rename_in_folder(st.s, "e", "W/Other", "", ""));
    EXPECT_TRUE(fs::exists(st.at("W/Hidden/Item/desktop.ini")));
    // V holds only Flow, and Flow only d.txt, so both would be left empty by this move. Only Flow
    // may go.
    ASSERT_TRUE(rename_in_folder(st.s, "d", "Top", "", ""));
    EXPECT_TRUE(fs::exists(st.at("V")));  // a workspace folder is never removed
    EXPECT_FALSE(fs::exists(st.at("V/Flow")));

    // Refusals: a taken name on disk or in the record, letter case only, unsent edits.
    synced_file(st.s, "f", "W/F2/b.txt", "other b");
    // b.txt was moved to W/Other above and holds the name on disk. The empty optional is a
    // refusal, not an error.
    EXPECT_EQ(rename_in_folder(st.s, "f", "W/Other", "", "").value(), std::nullopt);
    synced_file(st.s, "g", "W/F3/C.TXT", "g");
    // With the file gone, only the entry "c" still claims c.txt, and the refusal of C.TXT must
    // come from that.
    fs::remove(st.at("W/Keep/Item/c.txt"));
    EXPECT_EQ(rename_in_folder(st.s, "g", "W/Keep/Item", "", "").value(), std::nullopt);
    // "w/f3" is the folder the file is in already, spelled in another case.
    EXPECT_EQ(rename_in_folder(st.s, "g", "w/f3", "", "").value(), std::nullopt);
    write(st.at("W/F3/C.TXT"), "edited");
    EXPECT_EQ(rename_in_folder(st.s, "g", "W/New", "", "").value(), std::nullopt);
    EXPECT_TRUE(fs::exists(st.at("W/F3/C.TXT")));
    EXPECT_EQ(rename_in_folder(st.s, "nobody", "W", "", "").error(), "unknown");
}

// Differs from rename_in_folder in two ways: the flow is not an argument and must survive the
// move, and a folder that the move empties is left standing.
TEST(MoveEntryFile, SetsTheItemKeepsTheFlowAndLeavesFolders) {
    Store st;
    synced_file(st.s, "a", "W/Flow/Old/a.txt", "a");
    // Set in memory by hand so that there is a flow to lose. The check below reads it back from
    // the saved record.
    st.s.manifest.entries.at("a").flow = "flow1";
    auto r = move_entry_file(st.s, "a", "W/Flow/New", "item9");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "W/Flow/New/a.txt");
    const Entry e = st.on_disk().entries.at("a");
    EXPECT_EQ(e.flow, "flow1");
    EXPECT_EQ(e.item, "item9");
    EXPECT_TRUE(fs::is_directory(st.at("W/Flow/Old")));

    synced_file(st.s, "m", "W/Flow/m.txt", "m");
    fs::remove(st.at("W/Flow/m.txt"));  // no local copy: only the record moves
    EXPECT_EQ(move_entry_file(st.s, "m", "W/Flow/New", "").value(), "W/Flow/New/m.txt");
    EXPECT_EQ(st.on_disk().entries.at("m").rel, "W/Flow/New/m.txt");
}

// The name is built as stem, owner, number, extension. When it grows too long the stem is cut
// first, since the tail tells the copies apart and the extension tells the file's type.
TEST(ConflictCopyName, KeepsOwnerNumberAndExtensionWithinTheLimit) {
    struct Case {
        std::string name, who;
        unsigned n;
        std::string out;
    };
    const std::string long_stem(200, 's');
    const std::string long_who(120, 'w');
    // Copy 1 carries no number, a leading dot starts no extension, and characters unfit for a name
    // become "_". The long cases come to 149 characters: " (PC's copy).pdf" takes 16 and leaves
    // 133 for the stem, " (PC's copy 12).pdf" takes 19 and leaves 130. A long owner is cut to 50
    // characters.
    const Case cases[] = {
        {"report.final.pdf", "PC", 1, "report.final (PC's copy).pdf"},
        {"report.final.pdf", "PC", 2, "report.final (PC's copy 2).pdf"},
        {"notes", "PC", 1, "notes (PC's copy)"},
        {".profile", "PC", 1, ".profile (PC's copy)"},
        {"a.txt", "Ann/Bob:", 3, "a (Ann_Bob_'s copy 3).txt"},
        {long_stem + ".pdf", "PC", 1, std::string(149 - 16, 's') + " (PC's copy).pdf"},
        {long_stem + ".pdf", "PC", 12, std::string(149 - 19, 's') + " (PC's copy 12).pdf"},
        {"x.txt", long_who, 1, "x (" + std::string(50, 'w') + "'s copy).txt"},
        {long_stem, long_who, 10000, std::string(149 - 66, 's') + " (" + std::string(50, 'w') + "'s copy 10000)"},
    };
    for (const auto& c : cases) {
        const std::string got = conflict_copy_name(c.name, c.who, c.n);
        EXPECT_EQ(got, c.out) << c.name.size() << " " << c.who.size() << " " << c.n;
        EXPECT_LE(code_points(got), 150u);
    }
    // Letters of more than one byte: the stem gives way to the byte limit as well, the tail stays.
    struct Wide {
        std::string name, who;
        unsigned n;
        std::string out;
    };
    // std::string(n, c) can repeat only a single byte, and these letters have two or three.
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The first row comes to 111 * 2 + 18 = 240 bytes, the second to 76 * 3 + 12 = 240. The third
    // has 72 + 2 + 150 + 14 = 238, where one more letter of three bytes would make 241. Cuts fall
    // between whole letters.
    const Wide wide[] = {
        {repeat("ä", 200) + ".doc", "PC", 7, repeat("ä", 111) + " (PC's copy 7).doc"},
        {repeat("文", 80), "PC", 1, repeat("文", 76) + " (PC's copy)"},
        {repeat("文", 76) + ".pdf", repeat("名", 50), 2,
         repeat("文", 24) + " (" + repeat("名", 50) + "'s copy 2).pdf"},
        // The longest extension beside a long owner: the owner gives way too, the stem keeps a letter.
        {"x." + repeat("文", 49), repeat("名", 50), 9, "x (" + repeat("名", 25) + "'s copy 9)." + repeat("文", 49)},
    };
    for (const auto& c : wide) {
        const std::string got = conflict_copy_name(c.name, c.who, c.n);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_LE(got.size(), max_name_bytes) << got;
        // A download first writes to a part file named after the final one, and that longer name
        // must also fit the 255 bytes Linux allows for a file name.
        EXPECT_LE(part_file_name(got).size(), 255u) << got;
    }
}

TEST(KeepConflictCopy, LongWideNamesFindFreeNames) {
    Store st;
    std::string name;
    for (int i = 0; i < 80; ++i) name += "文";  // 240 bytes: what safe_file_name gives 100 of them
    synced_file(st.s, "a", "T/" + name, "mine");
    auto first = keep_conflict_copy(st.s, "a", "PC");
    ASSERT_TRUE(first) << first.error();
    // Puts a file back at the path the first call emptied. The first copy still holds its name, so
    // the second needs a number, and the two extra bytes of " 2" must come out of a stem already
    // cut to the limit.
    synced_file(st.s, "a", "T/" + name, "again");
    auto second = keep_conflict_copy(st.s, "a", "PC");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(slurp(st.at(*first)), "mine");
    EXPECT_EQ(slurp(st.at(*second)), "again");
}

TEST(KeepConflictCopy, TakesTheFirstFreeNameAndGivesUpAfterTheLimit) {
    Store st;
    synced_file(st.s, "a", "Team/Plans/x.txt", "mine");
    write(st.at("Team/Plans/x (PC's copy).txt"), "1");
    write(st.at("Team/Plans/x (PC's copy 2).txt"), "2");
    auto r = keep_conflict_copy(st.s, "a", "PC");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Team/Plans/x (PC's copy 3).txt");
    EXPECT_EQ(slurp(st.at(*r)), "mine");
    EXPECT_FALSE(fs::exists(st.at("Team/Plans/x.txt")));
    EXPECT_EQ(st.s.manifest.entries.at("a").rel, "Team/Plans/x.txt");  // the path is free for the platform's version
    // The entry is still there but its file has moved away, so a second call must fail rather than
    // report a copy it did not make.
    EXPECT_FALSE(keep_conflict_copy(st.s, "a", "PC"));                    // nothing left to move
    EXPECT_EQ(keep_conflict_copy(st.s, "nobody", "PC").error(), "unknown");

    // A long name whose every candidate is taken ends with an error instead of looping.
    const std::string name = std::string(180, 'n') + ".txt";
    synced_file(st.s, "b", "T/" + name, "b");
    // Takes the names from the same function the search uses, for 1 up to and including the limit.
    // A single name left free would let the call succeed.
    for (unsigned n = 1; n <= max_conflict_candidates; ++n) write(st.at("T/" + conflict_copy_name(name, "PC", n)), "");
    auto full = keep_conflict_copy(st.s, "b", "PC");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "no free name for a conflict copy");
    // Giving up must leave the user's file under its own name.
    EXPECT_EQ(slurp(st.at("T/" + name)), "b");
}

// A crash between setting the file aside and fetching the platform's version must not read
// as a deletion: the entry says so on disk before the file moves, until a download takes its place.
TEST(KeepConflictCopy, RecordsTheEntrySetAsideBeforeTheFileMoves) {
    Store st;
    synced_file(st.s, "a", "Team/x.txt", "mine");
    synced_file(st.s, "b", "Team/y.txt", "mine too");
    // Both entries are saved first, so the mark found on disk further down comes from
    // keep_conflict_copy.
    ASSERT_TRUE(save_manifest(st.s));
    EXPECT_FALSE(set_aside_for_conflict(st.s, "a"));

    // A record that cannot be saved: the file stays where it is.
    set_checkpoint_hook([](std::string_view where) { return where == "journal:before-append" ? EIO : 0; });
    // The hook answers EIO just before the journal append and 0 elsewhere, so the save fails at
    // the step that has to come before the move.
    EXPECT_FALSE(keep_conflict_copy(st.s, "b", "PC"));
    // The hook is not tied to a store. Left in place, it would make the saves below fail too.
    set_checkpoint_hook(nullptr);
    EXPECT_EQ(slurp(st.at("Team/y.txt")), "mine too");
    EXPECT_FALSE(fs::exists(st.at("Team/y (PC's copy).txt")));

    auto copy = keep_conflict_copy(st.s, "a", "PC");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(set_aside_for_conflict(st.s, "a"));
    // The mark is a special value in the entry's time field, so it is saved with the entry and
    // ends once a real time is written there.
    EXPECT_EQ(st.on_disk().entries.at("a").mtime, set_aside_mtime);
    EXPECT_EQ(st.on_disk().entries.at("a").sha, sha256_hex("mine"));  // the version it was based on stays

    // The platform's version in its place ends it.
    Meta m;
    m.id = "a";
    m.name = "x.txt";
    m.version = "v2";
    // The Meta names no workspace or flow. The file still lands at Team/x.txt, because the known
    // id "a" keeps its recorded path.
    ASSERT_TRUE(put_file(st.s, m, "theirs", "Unfiled"));
    EXPECT_FALSE(set_aside_for_conflict(st.s, "a"));
    EXPECT_EQ(st.on_disk().entries.at("a").mtime, mtime_of(st.at("Team/x.txt")));
    // The attempt on "b" that failed to save must not leave the mark behind in memory either.
    EXPECT_FALSE(set_aside_for_conflict(st.s, "b"));
}

// Reading a directory yields "." and ".." even when it is empty, so those two must not count,
// while other names beginning with a dot must.
TEST(DirHasEntries, CountsHiddenFilesAndNothingElse) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "empty");
    write(tmp.path() / "hidden/.desktop.ini", "");
    EXPECT_FALSE(dir_has_entries(::opendir((tmp.path() / "empty").c_str())));
    EXPECT_TRUE(dir_has_entries(::opendir((tmp.path() / "hidden").c_str())));
}
