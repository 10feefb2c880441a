// The open store's index of entry paths must agree with the record after every kind of
// change, or a download could take the place of a known file (a path missed) or get a
// clash name for nothing (a path kept after its entry moved).
#include "localstore/places.h"
#include "localstore/put.h"
#include "localstore/rename.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <unordered_map>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

Meta meta(std::string id, std::string name, std::string flow = "Sales") {
    Meta m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.workspace = "Acme";
    m.flow = std::move(flow);
    m.version = "v1";
    return m;
}

std::unordered_map<std::string, std::size_t> counted_from_record(const LocalStore& s) {
    std::unordered_map<std::string, std::size_t> out;
    for (const auto& [id, e] : s.manifest.entries) {
        std::string f = e.rel;
        for (char& c : f)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        ++out[f];
    }
    return out;
}

// Kept current by the change itself: an index rebuilt afterwards would hide a missed update.
void expect_index_agrees(const LocalStore& s, const std::string& why) {
    EXPECT_FALSE(s.rels.stale) << why;
    EXPECT_EQ(s.rels.entries, s.manifest.entries.size()) << why;
    EXPECT_EQ(s.rels.counts, counted_from_record(s)) << why;
}

}  // namespace

TEST(RelIndex, AgreesWithTheRecordAfterEveryKindOfChange) {
    Store st;
    as_case_folding(st.s);  // the paths asked for below in another case
    st.s.hooks = std::make_shared<FakeHooks>();  // online entries need placeholders
    ASSERT_TRUE(put_file(st.s, meta("a", "a.txt"), "a", "Unfiled"));
    ASSERT_TRUE(put_file(st.s, meta("b", "b.txt"), "b", "Unfiled"));
    (void)entries_at(st.s, "");  // built once; every change below must keep it
    expect_index_agrees(st.s, "built");

    struct Step {
        const char* why;
        std::function<void(Store&)> change;
    };
    const Step steps[] = {
        {"put of a new file", [](Store& s) { ASSERT_TRUE(put_file(s.s, meta("c", "c.txt"), "c", "Unfiled")); }},
        {"put over a known file", [](Store& s) { ASSERT_TRUE(put_file(s.s, meta("c", "c.txt"), "c2", "Unfiled")); }},
        {"download placed",
         [](Store& s) {
             auto t = choose_download_target(s.s, meta("d", "d.txt"), "Unfiled");
             ASSERT_TRUE(t) << t.error();
             PartFile part(t->part);
             ASSERT_TRUE(part.write(std::string_view("d")));
             auto w = part.finish();
             ASSERT_TRUE(w) << w.error();
             part.release();
             ASSERT_TRUE(place_download(s.s, meta("d", "d.txt"), *t, *w));
         }},
        {"file of the user's recorded",
         [](Store& s) {
             write(s.at("Acme/Mine.TXT"), "mine");
             ASSERT_TRUE(record_entry(s.s, "m", "Acme/Mine.TXT", "v1", read_stamp(s.at("Acme/Mine.TXT")), "", "", ""));
         }},
        {"online entry added",
         [](Store& s) { ASSERT_TRUE(add_online_entry(s.s, meta("o", "o.txt"), 3, 1'700'000'000, "Unfiled")); }},
        {"renamed", [](Store& s) { ASSERT_TRUE(rename_entry_file(s.s, "a", "A2.txt").value()); }},
        {"moved to a folder", [](Store& s) { ASSERT_TRUE(rename_in_folder(s.s, "b", "Acme/Other", "fl", "").value()); }},
        {"moved into its item", [](Store& s) { ASSERT_TRUE(move_entry_file(s.s, "c", "Acme/Sales/Item", "it").value()); }},
        {"relocated",
         [](Store& s) {
             write(s.at("Acme/New/m.txt"), "mine");
             ASSERT_TRUE(relocate_entry(s.s, "m", "Acme/New/m.txt", "o1", "f1", ""));
         }},
        {"conflict copy kept", [](Store& s) { ASSERT_TRUE(keep_conflict_copy(s.s, "d", "PC")); }},
        {"forgotten", [](Store& s) { ASSERT_TRUE(forget_entry(s.s, "b")); }},
    };
    for (const auto& step : steps) {
        step.change(st);
        expect_index_agrees(st.s, step.why);
    }
    EXPECT_EQ(entries_at(st.s, "acme/sales/a2.TXT"), 1u);
    EXPECT_EQ(entries_at(st.s, "Acme/Sales/a.txt"), 0u);
    EXPECT_EQ(entries_at(st.s, "Acme/Other/b.txt"), 0u);

    // A crash before the fold: the store opened again replays the journal and asks its record.
    LocalStore again = open_store(st.s.root).value();
    as_case_folding(again);
    again.hooks = st.s.hooks;
    EXPECT_EQ(again.manifest, st.s.manifest);
    for (const auto& [id, e] : again.manifest.entries) EXPECT_EQ(entries_at(again, e.rel), 1u) << e.rel;
    expect_index_agrees(again, "opened after a crash");
}

TEST(RelIndex, APathTakenInAnyCaseGivesTheNextDownloadAnotherName) {
    Store st;
    as_case_folding(st.s);
    ASSERT_TRUE(put_file(st.s, meta("a", "Report.txt"), "a", "Unfiled"));
    // The entry's file gone from disk still holds its place.
    fs::remove(st.at("Acme/Sales/Report.txt"));
    EXPECT_EQ(choose_local_path(st.s, meta("b", "REPORT.txt"), "Unfiled"), "Acme/Sales/" + clash_name("REPORT.txt", 2));
    ASSERT_TRUE(forget_entry(st.s, "a"));
    EXPECT_EQ(choose_local_path(st.s, meta("b", "REPORT.txt"), "Unfiled"), "Acme/Sales/REPORT.txt");
    // A change made outside the store's operations still shows: the record's count differs.
    st.s.manifest.entries["x"] = entry("x", "Acme/Sales/report.TXT");
    EXPECT_EQ(choose_local_path(st.s, meta("b", "REPORT.txt"), "Unfiled"), "Acme/Sales/" + clash_name("REPORT.txt", 2));
}
