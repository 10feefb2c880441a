/*
 * Checks how the store changes what it holds locally for one entry, a whole place or a path from
 * outside, and what it refuses to touch. The tests set up recorded files with synced_file, disturb
 * the files, the manifest or the hooks, and then call the operation. Results are read from the
 * manifest in memory, the manifest saved on disk and the file itself. The rule running through
 * them is that a local file whose content differs from the record survives, unless the hooks
 * report it as a placeholder.
 */
#include "localstore/keep.h"

#include "localstore/changes.h"
#include "localstore/hash.h"
#include "localstore/put.h"
#include "localstore/record.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wl::localstore;
using namespace wl::test;

namespace {

using Store = StoreFixture;

// Takes the entry by value and returns it, so a test can build a const Entry with its place in one
// expression.
Entry place(Entry e, std::string org, std::string flow, std::string item) {
    e.org = std::move(org);
    e.flow = std::move(flow);
    e.item = std::move(item);
    return e;
}

}  // namespace

TEST(FreeEntry, FreesWhatIsSafeAndRefusesTheRest) {
    enum class Setup { kept, changed, missing, hooks, hooks_fail, online_user_file, online_same_content };
    struct Case {
        const char* name;
        Setup setup;
        std::string error;    // empty: success
        bool file_stays;
        Keep keep_after;
        int free_up_space_calls;
    };
    const Case cases[] = {
        {"kept file is deleted", Setup::kept, "", false, Keep::online, 0},
        {"unsent edits are refused", Setup::changed, "changed_here", true, Keep::always, 0},
        {"missing file only changes the mode", Setup::missing, "", false, Keep::online, 0},
        {"with hooks the placeholder stays", Setup::hooks, "", true, Keep::online, 1},
        {"on-demand failure keeps the mode", Setup::hooks_fail, "no cloud", true, Keep::always, 1},
        {"user's file at an online path", Setup::online_user_file, "changed_here", true, Keep::online, 0},
        {"leftover of the recorded content", Setup::online_same_content, "", false, Keep::online, 0},
    };
    for (const auto& c : cases) {
        // A fresh store per row keeps the files, hooks and manifest of one case out of the next.
        Store st;
        // The two online rows start from an entry already recorded as online although a file lies
        // at its path. What counts there is the content of that file: "content" is what was
        // recorded and goes, the user's text stays.
        const bool online = c.setup == Setup::online_user_file || c.setup == Setup::online_same_content;
        synced_file(st.s, "a", "W/F/a.txt", "content", online ? Keep::online : Keep::always);
        // Made for all rows but handed to the store in the two hook rows alone. Elsewhere freed
        // has to stay empty, which the last check of the row reads as 0 calls.
        auto hooks = std::make_shared<FakeHooks>();
        if (c.setup == Setup::changed) write(st.at("W/F/a.txt"), "edited locally");
        if (c.setup == Setup::missing) fs::remove(st.at("W/F/a.txt"));
        if (c.setup == Setup::hooks || c.setup == Setup::hooks_fail) st.s.hooks = hooks;
        // The failing row still expects one call: the request is made, its error comes back word
        // for word, and the mode stays always.
        if (c.setup == Setup::hooks_fail) hooks->free_fails = "no cloud";
        if (c.setup == Setup::online_user_file) write(st.at("W/F/a.txt"), "the user's own file");
        // Read before the call, so that a file that stays can be shown to be untouched and not
        // merely present. The missing row gets an empty text, which goes unused because its
        // file_stays is false.
        const std::string before = fs::exists(st.at("W/F/a.txt")) ? slurp(st.at("W/F/a.txt")) : "";

        auto r = free_entry(st.s, "a");
        if (c.error.empty()) {
            // The streamed message is evaluated when the assertion fails, so r.error() is not
            // reached while r holds a value.
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // Reads the saved manifest: a mode changed in memory but not saved would pass the
            // later check and fail here.
            EXPECT_EQ(st.on_disk().entries.at("a").keep, Keep::online) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        EXPECT_EQ(fs::exists(st.at("W/F/a.txt")), c.file_stays) << c.name;
        if (c.file_stays) {
            EXPECT_EQ(slurp(st.at("W/F/a.txt")), before) << c.name;
        }
        // In the refused rows this is the mode the entry began with, so a failed freeing must
        // leave no half-made change behind.
        EXPECT_EQ(st.s.manifest.entries.at("a").keep, c.keep_after) << c.name;
        EXPECT_EQ(static_cast<int>(hooks->freed.size()), c.free_up_space_calls) << c.name;
    }
    Store st;
    // An unknown id must fail without saving: no manifest file may appear in a store that had
    // none.
    EXPECT_EQ(free_entry(st.s, "nobody").error(), "unknown");
    EXPECT_FALSE(fs::exists(manifest_path(st.s.root)));
}

TEST(FreeEntry, AFileThatCannotBeStatedIsNotRecordedOnline) {
    // A link loop cannot be stat'ed by anyone, root included, yet something is there.
    Store st;
    synced_file(st.s, "a", "W/F/a.txt", "content");
    fs::remove(st.at("W/F/a.txt"));
    // The links name each other relative to W/F, so following either one ends in ELOOP. The real
    // file has to be removed first to make its name free for the link.
    fs::create_symlink("b.txt", st.at("W/F/a.txt"));
    fs::create_symlink("a.txt", st.at("W/F/b.txt"));
    ASSERT_FALSE(free_entry(st.s, "a"));
    EXPECT_EQ(st.s.manifest.entries.at("a").keep, Keep::opened);
    // Looks at the link itself; fs::exists would follow the loop and throw.
    EXPECT_TRUE(fs::is_symlink(st.at("W/F/a.txt")));
    // Change detection passes online entries over: only the freeing itself can notice that
    // it could not look at the path, and it must say so rather than report success.
    st.s.manifest.entries.at("a").keep = Keep::online;
    auto r = free_entry(st.s, "a");
    ASSERT_FALSE(r);
    // 40 is ELOOP on Linux, so the message has to carry the system's own reason.
    EXPECT_NE(r.error().find("(os error 40)"), std::string::npos) << r.error();
    // Root is not held back by directory permissions, so the refusal expected here would not
    // happen under root.
    if (::geteuid() != 0) {
        synced_file(st.s, "c", "W/G/c.txt", "content");
        ::chmod(st.at("W/G").c_str(), 0);
        auto r = free_entry(st.s, "c");
        ::chmod(st.at("W/G").c_str(), 0755);
        // The directory is opened again before this assertion, because a failing ASSERT leaves the
        // test at once and slurp below has to reach the file.
        ASSERT_FALSE(r);
        EXPECT_EQ(st.s.manifest.entries.at("c").keep, Keep::opened);
        EXPECT_EQ(slurp(st.at("W/G/c.txt")), "content");
    }
}

TEST(FreeEntry, GivesTheFileItsIdentityBeforeItsSpaceIsFreed) {
    // Freed content comes back through the placeholder's identity: the file must carry the
    // entry's id by the time it is emptied, and the mark must not pin what is being freed.
    struct OrderedHooks : FakeHooks {
        // Number of marks at the moment of the free call. The two lists read afterwards would not
        // show their order: 1 means the mark came first, 0 that it came too late.
        std::size_t marks_when_freed = 0;
        std::expected<void, std::string> free_up_space(const fs::path& f) override {
            marks_when_freed = marks.size();
            return FakeHooks::free_up_space(f);
        }
    };
    Store st;
    // Starting from always gives the pinned check below its point: a mark taken from the old mode
    // would ask for pinning.
    synced_file(st.s, "a", "W/F/a.txt", "content", Keep::always);
    auto hooks = std::make_shared<OrderedHooks>();
    st.s.hooks = hooks;
    ASSERT_TRUE(free_entry(st.s, "a"));
    // Must be an ASSERT, since marks[0] is read next.
    ASSERT_EQ(hooks->marks.size(), 1u);
    EXPECT_EQ(hooks->marks[0].path, st.at("W/F/a.txt").string());
    EXPECT_EQ(hooks->marks[0].identity, "a");
    EXPECT_FALSE(hooks->marks[0].pinned);
    EXPECT_EQ(hooks->marks_when_freed, 1u);
    EXPECT_EQ(hooks->freed, std::vector<std::string>{st.at("W/F/a.txt").string()});
}

TEST(KeepEntry, FollowsTheModeTable) {
    struct Case {
        Keep before;
        bool always;
        Keep after;
    };
    // With true the mode becomes always from any start. With false, always falls back to opened,
    // while opened and online stay as they are, so an online entry is not turned into an opened
    // one.
    const Case cases[] = {
        {Keep::always, true, Keep::always},  {Keep::opened, true, Keep::always},  {Keep::online, true, Keep::always},
        {Keep::always, false, Keep::opened}, {Keep::opened, false, Keep::opened}, {Keep::online, false, Keep::online},
    };
    for (const auto& c : cases) {
        Store st;
        synced_file(st.s, "a", "a.txt", "x", c.before);
        ASSERT_TRUE(keep_entry(st.s, "a", c.always));
        EXPECT_EQ(st.on_disk().entries.at("a").keep, c.after) << keep_name(c.before) << " " << c.always;
        EXPECT_TRUE(fs::exists(st.at("a.txt")));  // nothing on disk is touched
    }
    Store st;
    EXPECT_EQ(keep_entry(st.s, "nobody", true).error(), "unknown");
}

TEST(PlaceSelection, MatchesItsPlaceAndNothingOnEmptyFields) {
    const Entry unfiled = place(entry("u", "W/Unfiled/u.txt"), "ws1", "", "");
    const Entry in_flow = place(entry("f", "W/Sales/f.txt"), "ws1", "flow1", "");
    const Entry in_item = place(entry("i", "W/Sales/Item/i.txt"), "ws1", "flow1", "item1");
    const Entry sub_item = place(entry("s", "W/Sales/Sub/s.txt"), "ws1", "flow2", "item2");
    const Entry other_ws = place(entry("o", "V/x.txt"), "ws2", "", "");
    const Entry no_place = entry("n", "n.txt");
    // The loop gathers ids in this order, so "ufis" means that the first four matched and that o
    // and n did not.
    const Entry* all[] = {&unfiled, &in_flow, &in_item, &sub_item, &other_ws, &no_place};

    struct Case {
        const char* name;
        PlaceSelection sel;
        std::string matched;  // ids of `all` that match, in order
    };
    // The keys {"flow1", "item2"} take f and i through their flow and s through its item. The
    // empty key matters because u and o have empty flow and item fields, which a bare comparison
    // would match.
    const Case cases[] = {
        {"unfiled part of a workspace", {"ws1", std::nullopt, "unfiled:ws1", {"unfiled:ws1"}}, "u"},
        {"whole workspace", {std::nullopt, "ws1", "ws:ws1", {"ws:ws1"}}, "ufis"},
        {"a flow", {std::nullopt, std::nullopt, "flow1", {"flow1"}}, "fi"},
        {"a flow with an item below it", {std::nullopt, std::nullopt, "flow1", {"flow1", "item2"}}, "fis"},
        {"an item", {std::nullopt, std::nullopt, "item1", {"item1"}}, "i"},
        {"empty key", {std::nullopt, std::nullopt, "", {""}}, ""},
        {"empty workspace", {std::nullopt, "", "ws:", {"ws:"}}, ""},
        {"empty unfiled", {"", std::nullopt, "unfiled:", {"unfiled:"}}, ""},
        {"unknown place", {std::nullopt, std::nullopt, "nowhere", {"nowhere"}}, ""},
    };
    for (const auto& c : cases) {
        std::string got;
        for (const Entry* e : all)
            if (selection_matches(c.sel, *e)) got += e->id;
        EXPECT_EQ(got, c.matched) << c.name;
    }
}

TEST(KeepFlow, FreesAPlaceButItsEditedFileInOneSave) {
    Store st;
    for (const char* id : {"a", "b", "c", "d"}) {
        synced_file(st.s, id, std::string("W/Sales/") + id + ".txt", id, Keep::always);
        st.s.manifest.entries.at(id).org = "ws1";
        st.s.manifest.entries.at(id).flow = "flow1";
    }
    // Never put into flow1, so it shows that the selection leaves other files under W alone.
    synced_file(st.s, "x", "W/Other/x.txt", "x", Keep::always);
    // Written after the sync, so c no longer matches its record. Its refusal must not stop d,
    // which comes after it, from being freed.
    write(st.at("W/Sales/c.txt"), "unsent edit");
    // Counts from here on, after the setup. The three freed entries must share one save instead of
    // rewriting the manifest three times.
    SaveCounter counter;
    keep_flow(st.s, {std::nullopt, std::nullopt, "flow1", {"flow1"}}, Keep::online);
    EXPECT_EQ(counter.saves(), 1);
    const auto m = st.on_disk();
    for (const char* id : {"a", "b", "d"}) {
        EXPECT_EQ(m.entries.at(id).keep, Keep::online) << id;
        EXPECT_FALSE(fs::exists(st.at(std::string("W/Sales/") + id + ".txt"))) << id;
    }
    EXPECT_EQ(m.entries.at("c").keep, Keep::always);
    EXPECT_EQ(slurp(st.at("W/Sales/c.txt")), "unsent edit");
    EXPECT_EQ(m.entries.at("x").keep, Keep::always);

    // An empty workspace matches nothing, so the manifest must not be written at all.
    SaveCounter none;
    keep_flow(st.s, {std::nullopt, "", "ws:", {"ws:"}}, Keep::online);
    EXPECT_EQ(none.saves(), 0);
    EXPECT_EQ(st.s.manifest.entries.at("x").keep, Keep::always);
}

TEST(KeepPath, FileGetsTheModeFolderNamesItsFlow) {
    Store st;
    as_case_folding(st.s);  // paths from outside in another case
    synced_file(st.s, "b", "W/Sales/Report.pdf", "r", Keep::opened);
    st.s.manifest.entries.at("b").flow = "flow1";
    // This deeper file has the smaller id and so comes first in id order. W/Sales must still
    // answer flow1, from the file directly in it, and not flow2.
    synced_file(st.s, "a", "W/Sales/Item/deep.txt", "d");
    st.s.manifest.entries.at("a").flow = "flow2";
    synced_file(st.s, "c", "W/Unfiled/u.txt", "u");
    synced_file(st.s, "d", "W/Ärger/x.txt", "x");
    st.s.manifest.entries.at("d").flow = "flow3";
    const std::string root = st.s.root.string();

    struct Case {
        std::string path;
        std::optional<std::string> flow;
    };
    // Having no flow is a plain answer and not an error: W/Unfiled holds a file without one, W and
    // the root hold no file directly, and the last path lies outside the store. Doubled slashes
    // and a folded Ä must not change the result.
    const Case folders[] = {
        {root + "/W/Sales", "flow1"},     {root + "/W/Sales//", "flow1"}, {root + "/W/Sales/Item", "flow2"},
        {root + "/W/Unfiled", std::nullopt}, {root + "/W", std::nullopt}, {root, std::nullopt},
        {root + "/W/äRGER", "flow3"},     {"/elsewhere/W/Sales", std::nullopt},
    };
    for (const auto& c : folders) {
        auto r = keep_path(st.s, c.path, Keep::always);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(*r, c.flow) << c.path;
    }
    // Keep::always was passed for the folders too, yet no entry may have changed: a folder path
    // just yields its flow.
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(st.s.manifest.entries.at(id).keep, Keep::opened) << id;

    // Backslashes and another case still lead to W/Sales/Report.pdf. For a file the mode is set at
    // once, and the result is an empty optional even though b has a flow.
    auto file = keep_path(st.s, root + "\\W\\sales\\REPORT.pdf", Keep::always);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, std::nullopt);
    EXPECT_EQ(st.on_disk().entries.at("b").keep, Keep::always);

    write(st.at("W/Unfiled/u.txt"), "edited");
    EXPECT_EQ(keep_path(st.s, root + "/W/Unfiled/u.txt", Keep::online).error(), "changed_here");
}

TEST(OnlineEntryGuard, AUsersFileAtAnOnlinePathIsNeitherOverwrittenNorDeleted) {
    Store st;
    synced_file(st.s, "a", "Acme/Sales/r.txt", "platform", Keep::online);
    // The recorded hash is that of "platform", so "mine" can be told from a leftover of the
    // store's own content, which free_entry would delete.
    st.s.manifest.entries.at("a").sha = sha256_hex("platform");
    write(st.at("Acme/Sales/r.txt"), "mine");
    Meta m;
    m.id = "a";
    m.name = "r.txt";
    m.workspace = "Acme";
    m.flow = "Sales";
    m.version = "v2";
    // The new version would land on the path where "mine" lies, so it is refused.
    EXPECT_EQ(put_file(st.s, m, "platform v2", "Unfiled").error(), "changed_here");
    EXPECT_EQ(free_entry(st.s, "a").error(), "changed_here");
    // Forgetting succeeds where putting and freeing are refused: the record goes and the file
    // stays.
    ASSERT_TRUE(forget_entry(st.s, "a"));
    EXPECT_EQ(slurp(st.at("Acme/Sales/r.txt")), "mine");
    EXPECT_FALSE(st.s.manifest.entries.contains("a"));

    // A placeholder without content is the store's own: it is replaced as before.
    synced_file(st.s, "b", "Acme/Sales/p.txt", "x", Keep::online);
    write(st.at("Acme/Sales/p.txt"), "sparse stand-in");
    auto hooks = std::make_shared<FakeHooks>();
    // Marks the path as a placeholder without content, so text that differs from the record no
    // longer blocks the write.
    hooks->online.insert(st.at("Acme/Sales/p.txt").string());
    st.s.hooks = hooks;
    // The workspace and flow set earlier still hold, so the new name is enough to aim m at
    // Acme/Sales/p.txt.
    m.id = "b";
    m.name = "p.txt";
    ASSERT_TRUE(put_file(st.s, m, "fetched", "Unfiled"));
    EXPECT_EQ(slurp(st.at("Acme/Sales/p.txt")), "fetched");
}
