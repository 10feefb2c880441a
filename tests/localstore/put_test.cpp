/*
 * Follows a file from the platform's names and bytes to a recorded place in the local store. A
 * name is made safe and short, a free path is chosen, the bytes go to a part file in the same
 * folder, and a rename followed by a save of the record ends the work. put_file does this in one
 * call; the download tests run the steps apart, so that the store can change between the last byte
 * and the placing. Refused puts and a failed rename must leave the user's file and the manifest as
 * they were, while a failed save keeps the new file and its entry.
 */
#include "localstore/put.h"

#include "localstore/hash.h"
#include "localstore/scan.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

// Leaves sha, keep and the id fields at their defaults, so a test sets just those it is about. The
// names given here decide the folders, not the ids.
Meta meta(std::string id, std::string name, std::string workspace = "Acme", std::string flow = "Sales") {
    Meta m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.workspace = std::move(workspace);
    m.flow = std::move(flow);
    m.version = "v1";
    return m;
}

// The hook's return value stands for an errno: EIO at this one checkpoint makes the put fail as if
// the rename had, and 0 lets the other checkpoints pass.
int fail_rename(std::string_view where) { return where == "put:before-rename" ? EIO : 0; }

}  // namespace

// The rules build on each other: forbidden characters become "_", the ends are trimmed, the length
// is cut, and a device name gets a "_" in front.
TEST(SafeFileName, MapsWhatOtherSystemsRefuse) {
    struct Case {
        std::string in, out;
    };
    // A device name is matched without regard to case and up to the first dot, so "Com1.tar.gz" is
    // caught while "COM0" and "CONSOLE.log" are not. The cut at 150 characters does not save the
    // extension: 160 x's and ".pdf" come out as 150 x's. A broken UTF-8 sequence turns into
    // U+FFFD.
    const Case cases[] = {
        {"a<b>c?.txt", "a_b_c_.txt"}, {"con.txt", "_con.txt"},    {"LPT9", "_LPT9"},
        {"Com1.tar.gz", "_Com1.tar.gz"}, {"COM0", "COM0"},        {"CONSOLE.log", "CONSOLE.log"},
        {"  report. . .", "report"},  {"report ", "report"},       {"", "_"},
        {"...", "_"},                 {"a\tb", "a_b"},             {"x\xC2\x85y", "x_y"},
        {"back\\slash/and:pipe|star*\"q\"", "back_slash_and_pipe_star__q_"},
        {"\xE3\x80\x80 ideo", "ideo"},  // a leading U+3000 is white space
        {"tail\xC2\xA0", "tail\xC2\xA0"},  // a trailing U+00A0 stays
        {"..", "_"},                  {".env", ".env"},            {"Ärger.pdf", "Ärger.pdf"},
        {std::string(200, 'a'), std::string(150, 'a')},
        {std::string(160, 'x') + ".pdf", std::string(150, 'x')},
        {"bad\xC3", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
    // Two-byte letters count as one character each...
    std::string mixed = std::string(100, 'a');
    for (int i = 0; i < 100; ++i) mixed += "ä";
    // The 200 characters are cut to 150, which are the 100 a's and 50 two-byte letters, 200 bytes
    // in all. A limit counted in bytes at 150 would have kept half as many letters.
    EXPECT_EQ(safe_file_name(mixed).size(), 100u + 2 * 50);
    EXPECT_EQ(replace_forbidden_chars("a/b\x01ä"), "a_b_ä");
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The file system limits a name to 255 bytes, and the part file's name must fit as well.
bool file_system_takes(const fs::path& folder, const std::string& name) {
    // Each name is tried by creating it. The error_code overload makes a name that is too long
    // count as missing instead of throwing, and the probe is removed so that the next name meets
    // an empty place.
    for (const auto& n : {name, part_file_name(name)}) {
        std::error_code ec;
        write(folder / n, "x");
        if (!fs::exists(folder / n, ec)) return false;
        fs::remove(folder / n, ec);
    }
    return true;
}

TEST(SafeFileName, FitsTheFileSystemInBytesAtACharacterBoundary) {
    struct Case {
        std::string in, out;
    };
    // Two limits apply in turn, 150 characters and then 241 bytes. The second comes from the part
    // file: a name without an extension gets the 14 bytes of ".weftlane-part" added, and 241 + 14
    // = 255. In the last row "_con." takes 5 bytes and 78 three-byte characters take 234, so 239
    // are used and one more character would make 242.
    const Case cases[] = {
        {repeat("ä", 200), repeat("ä", 120)},                // 240 bytes: a 241st would split a letter
        {repeat("文", 100) + ".pdf", repeat("文", 80)},       // the cut comes after the 150 characters
        {repeat("文", 80), repeat("文", 80)},
        {"a" + repeat("文", 81), "a" + repeat("文", 80)},     // 241 bytes exactly
        {repeat("😀", 70), repeat("😀", 60)},                 // four-byte characters
        {"con." + repeat("文", 100), "_con." + repeat("文", 78)},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        const std::string got = safe_file_name(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), max_name_bytes);
        // The expected strings prove the arithmetic; this proves that a real file system accepts
        // both the name and its part name.
        EXPECT_TRUE(file_system_takes(tmp.path(), got)) << got;
    }
}

TEST(PartAndClashNames, LastExtensionRules) {
    struct Case {
        std::string name, part, clash3;
    };
    // The extension starts at the last dot, and a dot that opens the name starts none, so ".env"
    // is all stem. The part name replaces the extension while the clash name keeps it after the
    // counter. Two files that differ in the extension alone therefore share one part name, which
    // the download tests below rely on.
    const Case cases[] = {
        {"report.pdf", "report.weftlane-part", "report (3).pdf"},
        {"archive.tar.gz", "archive.tar.weftlane-part", "archive.tar (3).gz"},
        {"README", "README.weftlane-part", "README (3)"},
        {".env", ".env.weftlane-part", ".env (3)"},
        {"report (2).pdf", "report (2).weftlane-part", "report (2) (3).pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(part_file_name(c.name), c.part) << c.name;
        EXPECT_EQ(clash_name(c.name, 3), c.clash3) << c.name;
    }
}

TEST(PartAndClashNames, LongNamesKeepTheCounterAndExtensionWithinTheBytes) {
    struct Case {
        std::string name;
        unsigned long long n;
        std::string clash;
    };
    const std::string long_ext = "." + std::string(236, 'e');
    // The stem pays for the counter and the extension. In the first row " (2)" and ".pdf" take 8
    // of the 241 bytes, and the 233 left hold 77 three-byte characters (231). In the last row the
    // extension has 237 bytes and " (5)" has 4, which leaves nothing for a stem, so the whole name
    // is cut to 237 bytes and the extension is not kept apart.
    const Case cases[] = {
        {repeat("文", 78) + ".pdf", 2, repeat("文", 77) + " (2).pdf"},
        {repeat("文", 80), 12, repeat("文", 78) + " (12)"},
        {std::string(241, 'a'), 3, std::string(237, 'a') + " (3)"},
        {"ab" + long_ext, 5, ("ab" + long_ext).substr(0, 237) + " (5)"},  // no room for the extension
    };
    TempDir tmp;
    for (const auto& c : cases) {
        const std::string got = clash_name(c.name, c.n);
        EXPECT_EQ(got, c.clash) << c.name;
        EXPECT_TRUE(file_system_takes(tmp.path(), got)) << got;
    }
}

TEST(ChooseLocalPath, PlacesAndClashes) {
    Store st;
    // Without this, "report.pdf" and the entry's "Report.PDF" would be two different places and
    // the first clash below would not arise.
    as_case_folding(st.s);  // clashes in another case
    st.s.manifest.entries["known"] = entry("known", "Old/Place/file.txt");
    st.s.manifest.entries["other"] = entry("other", "Acme/Sales/Report.PDF");
    st.s.manifest.entries["umlaut"] = entry("umlaut", "Acme/Sales/Ärger.txt");
    // Takes the second candidate on disk while the entry above takes the first in the record, so
    // the search has to consult both and go on to "report (3).pdf".
    write(st.at("Acme/Sales/report (2).pdf"), "x");
    fs::create_directories(st.at("Acme/Sales/notes.md"));  // a folder of that name clashes too
    auto item = [](Meta m, std::string i) {
        m.item = std::move(i);
        return m;
    };
    struct Case {
        const char* why;
        Meta m;
        std::string rel;
    };
    // An id with an entry skips the naming altogether, so a new name or folder from the platform
    // does not move the file. For a new id the folders come from workspace, flow and item, and the
    // counter is raised until neither an entry nor the disk holds the name. Case folding covers
    // ASCII letters alone, hence the last row.
    const Case cases[] = {
        {"a known id stays where it is", meta("known", "new.txt", "W", "F"), "Old/Place/file.txt"},
        {"clash with an entry (ASCII case) and with the disk", meta("n1", "report.pdf"), "Acme/Sales/report (3).pdf"},
        {"folder on disk clashes", meta("n2", "notes.md"), "Acme/Sales/notes (2).md"},
        {"blank flow: unfiled folder, no item", item(meta("n3", "a.txt", "Acme", " "), "Specs"),
         "Acme/Not in a flow/a.txt"},
        {"item folder under a flow", item(meta("n4", "a.txt"), "Specs"), "Acme/Sales/Specs/a.txt"},
        {"names made safe", meta("n5", "a:b.txt", "W<", "F?"), "W_/F_/a_b.txt"},
        {"the store folder is never a place", meta("n6", "x", ".weftlane", ".weftlane"), "_weftlane/_weftlane/x"},
        {"a non-ASCII case difference is no clash", meta("n7", "ärger.txt"), "Acme/Sales/ärger.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_local_path(st.s, c.m, "Not in a flow"), c.rel) << c.why;
}

// The same names as the places' table of the sync engine, which names the folders that
// files are moved to: a download goes to the folder a move would take it to.
TEST(ChooseLocalPath, PlatformNamesNeverNameTheStoreFolder) {
    Store st;
    const std::string a149(149, 'a');
    struct Case {
        std::string name, folder;
    };
    // The store folder's name is looked for after trimming: " .weftlane. " matches it only once
    // its ends are gone, and a check made earlier would let it through. Trimming also has to
    // follow the length cut: 149 a's and " b" are cut to 150 characters, which end in a space that
    // must go too.
    const Case cases[] = {
        {".weftlane", "_weftlane"},
        {".WEFTLANE", "_WEFTLANE"},
        {" .weftlane. ", "_weftlane"},
        {"_weftlane", "_weftlane"},
        {".weftlane-old", ".weftlane-old"},
        {"manifest.json.tmp", "manifest.json.tmp"},
        {"manifest.journal", "manifest.journal"},
        {a149 + " b", a149},
        {"Plans", "Plans"},
    };
    // Each name serves as workspace, flow and item at once, and then as the unfiled folder, so no
    // level of the path can miss the rule.
    for (const auto& c : cases) {
        Meta m = meta("n-" + c.name, "x.txt", c.name, c.name);
        m.item = c.name;
        const std::string& f = c.folder;
        EXPECT_EQ(choose_local_path(st.s, m, "Unfiled"), f + "/" + f + "/" + f + "/x.txt") << c.name;
        EXPECT_EQ(choose_local_path(st.s, meta("u-" + c.name, "x.txt", "Team", ""), c.name), "Team/" + f + "/x.txt")
            << c.name;
    }
    // A blank flow is no flow: the file goes to the unfiled folder, whose blank name is "_"
    // as every blank name's folder.
    for (const char* blank : {"", "   ", "\u3000\u00a0"}) {
        // The workspace, the flow and the unfiled folder's name are all blank here. The item is
        // set to show that it is dropped along with the flow, since "Specs" is not in the expected
        // path.
        Meta m = meta(std::string("b-") + blank, "x.txt", blank, blank);
        m.item = "Specs";
        EXPECT_EQ(choose_local_path(st.s, m, blank), "_/_/x.txt") << '"' << blank << '"';
    }
}

TEST(PutFile, WritesRecordsAndSaves) {
    Store st;
    auto hooks = std::make_shared<FakeHooks>();
    st.s.hooks = hooks;
    Meta m = meta("f1", "report.pdf");
    // The entry below must say opened instead: once the content is on disk, the file is no longer
    // online only.
    m.keep = Keep::online;
    m.org = "o";
    m.flow_id = "fl";
    m.item_id = "it";
    auto path = put_file(st.s, m, "hello", "Not in a flow");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, st.at("Acme/Sales/report.pdf").string());
    EXPECT_EQ(slurp(*path), "hello");
    EXPECT_EQ(names_in(st.at("Acme/Sales")), std::vector<std::string>{"report.pdf"});
    const Entry& e = st.s.manifest.entries.at("f1");
    EXPECT_EQ(e.sha, sha256_hex("hello"));
    EXPECT_EQ(e.size, 5u);
    EXPECT_EQ(e.mtime, mtime_of(*path));
    EXPECT_EQ(e.keep, Keep::opened);
    // The entry's flow and item hold the platform's ids, while the names in m.flow and m.item
    // serve for the folders.
    EXPECT_EQ(std::tie(e.org, e.flow, e.item), std::tie(m.org, m.flow_id, m.item_id));
    ASSERT_EQ(hooks->marks.size(), 1u);
    EXPECT_FALSE(hooks->marks[0].pinned);
    // The save happens before put_file returns, so the record read back from disk already equals
    // the one in memory.
    EXPECT_EQ(st.on_disk(), st.s.manifest);

    // Again with a new version: same place, keep "always" stays, origin taken over, the
    // given digest recorded as it stands; a part file left over earlier is reused.
    st.s.manifest.entries.at("f1").keep = Keep::always;
    write(st.at("Acme/Sales/report.weftlane-part"), "stale leftover");
    Meta again = meta("f1", "renamed.pdf", "X", "Y");
    // A weaker wish than the entry's own. The entry's "always" must win, or each new version would
    // undo the user's choice to keep the file.
    again.keep = Keep::opened;
    again.sha = "abc";
    again.version = "v2";
    ASSERT_TRUE(put_file(st.s, again, "hello again", "u"));
    const Entry& e2 = st.s.manifest.entries.at("f1");
    // The new name, workspace and flow in the second Meta do not move the file, as its id has an
    // entry.
    EXPECT_EQ(e2.rel, "Acme/Sales/report.pdf");
    EXPECT_EQ(e2.keep, Keep::always);
    EXPECT_EQ(e2.sha, "abc");
    EXPECT_EQ(e2.version, "v2");
    EXPECT_EQ(e2.org, "o");
    EXPECT_TRUE(hooks->marks.back().pinned);
    EXPECT_EQ(names_in(st.at("Acme/Sales")), std::vector<std::string>{"report.pdf"});
}

TEST(PutFile, DeletedKnownFileIsWrittenAgain) {
    Store st;
    synced_file(st.s, "f", "A/B/c.txt", "one");
    // Removes the folders as well, so the put has to make them again. A missing file holds no
    // edits and must not be refused as changed.
    fs::remove_all(st.at("A"));
    auto r = put_file(st.s, meta("f", "c.txt"), "two", "u");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(st.at("A/B/c.txt")), "two");
}

TEST(PutFile, RefusesToOverwriteWhatMayHoldEdits) {
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> touch;
    };
    // The dangling link is the subtle row: a test for existence follows links and would report the
    // place as free, and the rename would then replace the user's link. The place itself has to be
    // looked at, not what it leads to.
    const Case cases[] = {
        {"edited content", [](const fs::path& p) { write(p, "edited!"); }},
        {"a folder in the file's place", [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p / "x");
         }},
        {"a link that leads nowhere", [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink("/nonexistent/target", p);
         }},
    };
    for (const auto& c : cases) {
        Store st;
        synced_file(st.s, "f", "A/B/c.txt", "original");
        const auto before = st.s.manifest;
        c.touch(st.at("A/B/c.txt"));
        auto r = put_file(st.s, meta("f", "c.txt"), "new", "u");
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error(), "changed_here") << c.why;
        EXPECT_EQ(st.s.manifest, before) << c.why;
        // One name in the folder also shows that the refused put left no part file behind.
        EXPECT_EQ(names_in(st.at("A/B")), std::vector<std::string>{"c.txt"}) << c.why;
    }
}

TEST(PutFile, FailedRenameLeavesOldFileRecordAndNoPartFile) {
    Store st;
    synced_file(st.s, "f", "A/B/c.txt", "original");
    // Puts a record on disk first, so that the failed put can be checked against both the saved
    // record and the one in memory.
    ASSERT_TRUE(save_manifest(st.s));
    const auto record = st.on_disk();
    const auto before = st.s.manifest;
    set_checkpoint_hook(fail_rename);
    auto r = put_file(st.s, meta("f", "c.txt"), "replacement", "u");
    // The hook belongs to no store, so it is cleared before the first ASSERT: a failing ASSERT
    // leaves the test at once, and the hook would go on breaking renames in later tests.
    set_checkpoint_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    EXPECT_EQ(slurp(st.at("A/B/c.txt")), "original");
    EXPECT_EQ(names_in(st.at("A/B")), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(st.s.manifest, before);
    EXPECT_EQ(st.on_disk(), record);
}

TEST(PutFile, SaveFailureKeepsFileAndEntry) {
    Store st;
    {
        // Saves fail for as long as this object lives; the inner block ends that before the save
        // below is tried again.
        FailingSaves failing;
        auto r = put_file(st.s, meta("f", "c.txt"), "data", "u");
        ASSERT_FALSE(r);
    }
    // By the time the save fails the rename is done, so taking the entry back would leave a file
    // that no entry knows. The entry stays in memory, and the next save that succeeds records it.
    EXPECT_TRUE(fs::exists(st.at("Acme/Sales/c.txt")));
    EXPECT_TRUE(st.s.manifest.entries.contains("f"));
    ASSERT_TRUE(save_manifest(st.s));
    EXPECT_TRUE(st.on_disk().entries.contains("f"));
}

TEST(PutFile, TamperedRecordPathIsRefused) {
    Store st;
    // A known id's path is taken from the record as it stands, without the cleaning that new names
    // get, so it is checked before use. The rows climb out of the root, start at "/", or hold an
    // empty or "." component.
    for (const char* rel : {"../outside.txt", "/etc/x", "a//b", "a/./b", ""}) {
        st.s.manifest.entries["f"] = entry("f", rel);
        auto r = put_file(st.s, meta("f", "x"), "data", "u");
        ASSERT_FALSE(r) << rel;
        EXPECT_EQ(r.error(), "bad path") << rel;
    }
    EXPECT_FALSE(fs::exists(st.tmp.path() / "outside.txt"));
}

namespace {

// The pass's three steps with the content given in pieces, as a download delivers it.
struct Download {
    // Chosen before the first byte arrives and compared with the store again when the file is
    // placed.
    DownloadTarget target;
    // The digest and size of the bytes as written, which place_download takes for the record.
    WrittenPart written;
};

// Stops just short of placing: the part file is complete on disk, and the caller may change the
// store before it calls place_download.
Download stream(Store& st, const Meta& m, std::initializer_list<std::string_view> pieces) {
    auto target = choose_download_target(st.s, m, "Unfiled");
    EXPECT_TRUE(target) << target.error();
    PartFile part(target->part);
    for (auto p : pieces) EXPECT_TRUE(part.write(p)) << part.error();
    auto written = part.finish();
    EXPECT_TRUE(written) << written.error();
    // Hands the file over. A PartFile that still owns its file removes it when it goes out of
    // scope, which here would be before the caller could place it.
    part.release();
    return {*target, *written};
}

}  // namespace

TEST(DownloadSteps, StreamedContentIsPlacedAndRecordedWithItsOwnDigest) {
    Store st;
    Meta m = meta("f1", "report.pdf");
    // A false digest on purpose. Here the digest counted from the written bytes goes into the
    // record, unlike in put_file, which records a given digest unchanged.
    m.sha = "what the platform claimed";
    auto target = choose_download_target(st.s, m, "Unfiled");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->rel, "Acme/Sales/report.pdf");
    EXPECT_EQ(target->part, st.at("Acme/Sales/report.weftlane-part"));
    // Choosing touches nothing: a download refused before its first byte leaves no folder.
    EXPECT_FALSE(fs::exists(st.at("Acme")));

    PartFile part(target->part);
    ASSERT_TRUE(part.write(std::string_view("hel")));
    ASSERT_TRUE(part.write(std::string_view("lo")));
    // The bytes are in the part file alone; the final name must not appear before the download is
    // whole and placed.
    EXPECT_FALSE(fs::exists(st.at("Acme/Sales/report.pdf")));
    auto written = part.finish();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->sha, sha256_hex("hello"));
    EXPECT_EQ(written->size, 5u);
    part.release();

    auto path = place_download(st.s, m, *target, *written);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, st.at("Acme/Sales/report.pdf").string());
    EXPECT_EQ(slurp(*path), "hello");
    EXPECT_EQ(names_in(st.at("Acme/Sales")), std::vector<std::string>{"report.pdf"});
    const Entry e = st.on_disk().entries.at("f1");
    EXPECT_EQ(e.sha, sha256_hex("hello"));
    EXPECT_EQ(e.size, 5u);
    EXPECT_EQ(e.mtime, mtime_of(*path));

    // A new version lands at the entry's place, over the old one.
    m.version = "v2";
    auto again = stream(st, m, {"hello, again"});
    ASSERT_TRUE(place_download(st.s, m, again.target, again.written));
    EXPECT_EQ(slurp(*path), "hello, again");
    EXPECT_EQ(st.on_disk().entries.at("f1").version, "v2");
    EXPECT_EQ(names_in(st.at("Acme/Sales")), std::vector<std::string>{"report.pdf"});
}

TEST(DownloadSteps, WhatChangedWhileTheBytesArrivedIsKept) {
    struct Case {
        const char* why;
        bool known;  // the file is synced here already
        // Runs after the last byte is written and before the placing, the span in which a user or
        // another task can change the store.
        std::function<void(Store&)> meanwhile;
        std::string error;
        // The part file must be absent from this list too, so an empty list means that the refused
        // download left nothing.
        std::vector<std::string> folder_after;  // Acme/Sales
    };
    const std::string moved = "the file's place changed during the download";
    // "changed_here" is for a known file whose content differs from its entry; the other rows give
    // the moved error because the target chosen earlier no longer holds. A clash may be in the
    // record alone, with no file on disk. In the last row "c.md" and "c.txt" share the part name
    // "c.weftlane-part", so the other put writes over this download's bytes and renames them away.
    const Case cases[] = {
        {"the synced file edited", true, [](Store& st) { write(st.at("Acme/Sales/c.txt"), "edited here"); },
         "changed_here", {"c.txt"}},
        {"the entry moved by a page", true, [](Store& st) { st.s.manifest.entries.at("f").rel = "Acme/c.txt"; },
         moved, {"c.txt"}},
        {"the entry forgotten", true, [](Store& st) { st.s.manifest.entries.erase("f"); }, moved, {"c.txt"}},
        {"a file of the user's own at the new place", false,
         [](Store& st) { write(st.at("Acme/Sales/c.txt"), "mine"); }, moved, {"c.txt"}},
        {"another entry took the new place", false,
         [](Store& st) { st.s.manifest.entries["g"] = entry("g", "Acme/Sales/c.txt"); }, moved, {}},
        {"another entry took it in another case, on a folder that folds case", false,
         [](Store& st) {
             // Folding is switched on after the target was chosen, so it is the check at placing
             // that has to see "C.TXT" and "c.txt" as one place.
             as_case_folding(st.s);
             st.s.manifest.entries["g"] = entry("g", "Acme/Sales/C.TXT");
         },
         moved, {}},
        {"the part file written over by a put of another file", false,
         [](Store& st) { ASSERT_TRUE(put_file(st.s, meta("h", "c.md"), "other file", "u")); }, moved, {"c.md"}},
    };
    for (const auto& c : cases) {
        Store st;
        if (c.known) synced_file(st.s, "f", "Acme/Sales/c.txt", "original");
        const std::string before = c.known ? "original" : "";
        auto d = stream(st, meta("f", "c.txt"), {"platform's"});
        c.meanwhile(st);
        // Copied after the change, so a difference later can come from place_download alone.
        const auto record = st.s.manifest;
        auto r = place_download(st.s, meta("f", "c.txt"), d.target, d.written);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error(), c.error) << c.why;
        EXPECT_EQ(st.s.manifest, record) << c.why;
        EXPECT_EQ(names_in(st.at("Acme/Sales")), c.folder_after) << c.why;
        if (c.known) {
            EXPECT_NE(slurp(st.at("Acme/Sales/c.txt")), "platform's") << c.why;
        }
    }
}

TEST(PartFile, LeavesNothingUnlessPlaced) {
    Store st;
    {
        // Construction touches no disk; the folder is made when there is something to write.
        PartFile never(st.at("A/B/x.weftlane-part"));
    }
    EXPECT_FALSE(fs::exists(st.at("A")));
    {
        // The destructor takes back the file but not the folder made for it, so "A" remains and is
        // empty.
        PartFile dropped(st.at("A/x.weftlane-part"));
        ASSERT_TRUE(dropped.write(std::string_view("half")));
        EXPECT_TRUE(fs::exists(st.at("A/x.weftlane-part")));
    }
    EXPECT_EQ(names_in(st.at("A")), std::vector<std::string>{});

    // A leftover of an earlier run, or a link in its place, is replaced, never written through.
    write(st.at("A/outside.txt"), "keep me");
    // Opening the part path in the ordinary way would follow this link and overwrite outside.txt.
    // The link has to be removed and a new file created in its place.
    fs::create_symlink(st.at("A/outside.txt"), st.at("A/y.weftlane-part"));
    PartFile part(st.at("A/y.weftlane-part"));
    ASSERT_TRUE(part.write(std::string_view("new")));
    auto w = part.finish();
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(slurp(st.at("A/outside.txt")), "keep me");
    EXPECT_EQ(slurp(st.at("A/y.weftlane-part")), "new");

    // An empty file is a file too.
    PartFile empty(st.at("A/z.weftlane-part"));
    // No write came before, so finish itself has to create the file; otherwise there would be
    // nothing to rename for an empty download.
    auto e = empty.finish();
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->sha, sha256_hex(""));
    EXPECT_TRUE(fs::exists(st.at("A/z.weftlane-part")));
}

TEST(StalePartFiles, OnlyThoseNoDownloadOfThisProcessOwnsGo) {
    Store st;
    TempDir outside;
    write(outside.path() / "o.weftlane-part", "not the folder's");
    fs::create_symlink(outside.path(), st.at("Linked"));
    // Held in an optional so that the test can end the download at a chosen moment with reset.
    std::optional<PartFile> live(std::in_place, st.at("Acme/Sales/live.weftlane-part"));
    ASSERT_TRUE(live->write(std::string_view("arriving")));
    // The suffix alone does not make a file a leftover: this one belongs to an entry, and removing
    // it would lose a synced file.
    synced_file(st.s, "f", "Acme/Sales/data.weftlane-part", "a platform file of that name");
    struct Case {
        std::string rel;
        bool stays;
    };
    const Case cases[] = {
        {"Acme/Sales/report.weftlane-part", false},        // a download cut by the end of its run
        {"Acme/Sales/Week 1/deep.weftlane-part", false},
        {"top.weftlane-part", false},
        {".hidden/h.weftlane-part", false},                // a platform name may begin with a dot
        {"Acme/Sales/live.weftlane-part", true},           // a download under way
        {"Acme/Sales/data.weftlane-part", true},           // an entry's own file
        {"Acme/Sales/report.weftlane-part.txt", true},
        {"Acme/Sales/report.pdf", true},
        {".weftlane/x.weftlane-part", true},               // the store's folder is not looked into
    };
    // Creates only what is missing, so the live part file and the entry's file keep the content
    // they were given above.
    for (const auto& c : cases)
        if (!fs::exists(st.at(c.rel))) write(st.at(c.rel), "left");
    // Four is the number of rows marked false; the part file behind the link would make it five if
    // links were followed.
    EXPECT_EQ(remove_stale_part_files(st.s), 4u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(st.at(c.rel)), c.stays) << c.rel;
    EXPECT_TRUE(fs::exists(outside.path() / "o.weftlane-part"));  // links are not followed
    EXPECT_EQ(slurp(st.at("Acme/Sales/live.weftlane-part")), "arriving");

    // A part file handed over to be placed stays its download's until the download ends.
    auto written = live->finish();
    ASSERT_TRUE(written) << written.error();
    // Release gives up the removal in the destructor but not the claim on the path, so the sweep
    // right after it still finds nothing to remove. Otherwise a sweep between finish and placing
    // could delete a complete download.
    live->release();
    EXPECT_EQ(remove_stale_part_files(st.s), 0u);
    // Ends the claim. The file survives the destructor because it was released, and as it was not
    // placed either, it is now a leftover that the next sweep counts and removes.
    live.reset();
    EXPECT_EQ(remove_stale_part_files(st.s), 1u);
    EXPECT_FALSE(fs::exists(st.at("Acme/Sales/live.weftlane-part")));
}
