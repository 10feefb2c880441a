// Where the folder's file system keeps case apart, a path is its own in every case: a file
// renamed only in case shows as a new path, which the pass pairs with its entry as a rename,
// and "A.txt" beside a recorded "a.txt" is another file. Only on a folder whose file system
// folds case is a path matched in any case.
#include "localstore/keep.h"
#include "localstore/put.h"
#include "localstore/read.h"
#include "localstore/rename.h"
#include "localstore/scan.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wl::localstore;
using namespace wl::test;

TEST(PathCase, TheScanTakesAPathInAnotherCaseAsNewOnlyWhereTheFolderKeepsCaseApart) {
    struct Case {
        const char* what;
        const char* entry_rel;
        bool entry_file;  // the entry's own file is there too
        Keep keep;
        const char* file_rel;
        bool listed_kept_apart, listed_folding;
    };
    const Case cases[] = {
        {"renamed only in case", "Team/Flow/notes.txt", false, Keep::opened, "Team/Flow/Notes.txt", true, false},
        {"beside a file in another case", "Team/a.txt", true, Keep::opened, "Team/A.txt", true, false},
        {"its folder in another case", "team/flow/x.txt", false, Keep::opened, "Team/Flow/x.txt", true, false},
        {"Unicode case, a final sigma", "Known/\u03bf\u03b4\u03bf\u03c2", false, Keep::opened, "Known/ΟΔΟΣ", true, false},
        {"of an online entry", "KNOWN/online.TXT", false, Keep::online, "Known/Online.txt", true, false},
        {"the entry's own path", "Team/same.txt", false, Keep::opened, "Team/same.txt", false, false},
    };
    for (bool folds : {false, true}) {
        TempDir tmp;
        // A folder of the user's named like the store's own but for case is another folder
        // here: it must not make this folder look as if it folded case.
        write(tmp.path() / "root/.WEFTLANE/mine.txt", "mine");
        LocalStore s = open_store(tmp.path() / "root").value();
        if (folds) as_case_folding(s);
        else ASSERT_FALSE(s.folds_case);
        for (const auto& c : cases) {
            s.manifest.entries[c.what] = entry(c.what, c.entry_rel, "", 0, 0, c.keep);
            if (c.entry_file) write(s.root / c.entry_rel, "known");
            write(s.root / c.file_rel, "12345");
        }
        std::set<std::string> listed;
        for (const auto& row : scan_folder(s)) listed.insert(row.rel);
        for (const auto& c : cases) {
            const bool expected = folds ? c.listed_folding : c.listed_kept_apart;
            EXPECT_EQ(listed.contains(c.file_rel), expected) << c.what << (folds ? " (folding)" : " (kept apart)");
        }
        // Asking the folder left nothing behind and touched nothing of the user's.
        EXPECT_EQ(names_in(s.root / ".WEFTLANE"), (std::vector<std::string>{"mine.txt"}));
        EXPECT_EQ(names_in(s.root), (std::vector<std::string>{".WEFTLANE", ".weftlane", "Known", "Team"}));
    }
}

TEST(PathCase, StoreOperationsTellPathsApartAsTheFolderDoes) {
    struct Case {
        const char* what;
        // Runs on a store holding the entry "a" at Acme/Sales/a.txt; gives what the row checks.
        std::function<std::string(StoreFixture&)> run;
        std::string kept_apart, folding;
    };
    const Case cases[] = {
        {"a download beside a file in another case",
         [](StoreFixture& st) { return choose_local_path(st.s, sales_meta("b", "A.txt"), "Unfiled"); },
         "Acme/Sales/A.txt", "Acme/Sales/" + clash_name("A.txt", 2)},
        {"the platform's rename in case only",
         [](StoreFixture& st) {
             auto r = rename_entry_file(st.s, "a", "A.txt");
             EXPECT_TRUE(r) << r.error();
             return st.e("a").rel + " " + (fs::exists(st.at(st.e("a").rel)) ? "there" : "missing");
         },
         "Acme/Sales/A.txt there", "Acme/Sales/a.txt there"},
        {"the platform's move to a folder named in another case",
         [](StoreFixture& st) {
             auto r = rename_in_folder(st.s, "a", "Acme/sales", "fl2", "");
             EXPECT_TRUE(r) << r.error();
             return st.e("a").rel + " " + (fs::exists(st.at(st.e("a").rel)) ? "there" : "missing");
         },
         "Acme/sales/a.txt there", "Acme/Sales/a.txt there"},
        {"the entry a path from outside names",
         [](StoreFixture& st) { return entry_for_path(st.s, st.at("Acme/Sales/A.txt").string()).value_or("none"); },
         "none", "a"},
        {"a keep mode given to a path",
         [](StoreFixture& st) {
             auto r = keep_path(st.s, st.at("Acme/Sales/A.txt").string(), Keep::always);
             EXPECT_TRUE(r) << r.error();
             return std::string(st.e("a").keep == Keep::always ? "always" : "opened");
         },
         "opened", "always"},
    };
    for (bool folds : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (folds ? " (folding)" : " (kept apart)"));
            StoreFixture st;
            if (folds) as_case_folding(st.s);
            ASSERT_TRUE(put_file(st.s, sales_meta("a", "a.txt"), "a", "Unfiled"));
            EXPECT_EQ(c.run(st), folds ? c.folding : c.kept_apart);
        }
    }
}
