/*
 * Drives the functions that tie the store's manifest to placeholder files: the sweep that follows
 * pins, attaching and detaching the hooks, and the identity lookup. The tests put a file and its
 * entry in place, describe the file's placeholder state in a fake, run one of these functions and
 * then look at the entry's keep mode, the files on disk and what the fake hooks were asked to do.
 * The hooks are shared between the fixture and the store, and while the store holds none, sweeping
 * and detaching change nothing. Several tests also count saves, because a run should write the
 * manifest at most once.
 */
#include "localstore/ondemand.h"

#include "localstore/changes.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl::localstore;
using namespace wl::test;

namespace {

// The hooks start out unattached: a test hands them to the store itself, so it can also check what
// happens before that.
struct OnDemandStore : StoreFixture {
    std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
    FakePlaceholders files;
};

// A placeholder that is in sync with the platform. States that are out of sync are written out in
// full where they are needed.
PlaceholderState placeholder(bool dehydrated, bool pinned, bool unpinned) {
    return {true, true, dehydrated, pinned, unpinned};
}

}  // namespace

// Runs every pin state against local and online-only files and the three keep modes, eighteen rows
// in all, with a fresh store for each.
TEST(PlaceholderSweep, FollowsThePinChoicesOfTheFileManager) {
    enum Pin { pinned, unpinned, neither };
    struct Case {
        Pin pin;
        bool online_only;
        Keep before;
        Keep after;
        bool listed;
        bool freed;
    };
    // A pin makes the entry always kept, and the file is listed for filling only if its content is
    // not here. An unpin frees a local file and makes its entry online, but changes nothing for a
    // file that is already online only. With neither, only an online entry whose file has content
    // moves, to opened.
    const Case cases[] = {
        {pinned, false, Keep::always, Keep::always, false, false},
        {pinned, false, Keep::opened, Keep::always, false, false},
        {pinned, false, Keep::online, Keep::always, false, false},
        {pinned, true, Keep::always, Keep::always, true, false},
        {pinned, true, Keep::opened, Keep::always, true, false},
        {pinned, true, Keep::online, Keep::always, true, false},
        {unpinned, false, Keep::always, Keep::online, false, true},
        {unpinned, false, Keep::opened, Keep::online, false, true},
        {unpinned, false, Keep::online, Keep::online, false, true},
        {unpinned, true, Keep::always, Keep::always, false, false},
        {unpinned, true, Keep::opened, Keep::opened, false, false},
        {unpinned, true, Keep::online, Keep::online, false, false},
        {neither, false, Keep::always, Keep::always, false, false},
        {neither, false, Keep::opened, Keep::opened, false, false},
        {neither, false, Keep::online, Keep::opened, false, false},
        {neither, true, Keep::always, Keep::always, false, false},
        {neither, true, Keep::opened, Keep::opened, false, false},
        {neither, true, Keep::online, Keep::online, false, false},
    };
    for (const auto& c : cases) {
        const std::string row = std::to_string(c.pin) + (c.online_only ? " online-only " : " local ") +
                                std::string(keep_name(c.before));
        OnDemandStore st;
        synced_file(st.s, "a", "W/F/a.txt", "content", c.before);
        st.s.hooks = st.hooks;
        const auto path = st.at("W/F/a.txt");
        // The fake hooks and the fake placeholder state must agree that the file is online only,
        // since they are asked separately.
        if (c.online_only) st.hooks->online.insert(path.string());
        st.files.states[path.string()] = placeholder(c.online_only, c.pin == pinned, c.pin == unpinned);
        SaveCounter counter;
        // The list starts with one path, so the sweep must append to it: a listed row ends with
        // two paths, any other with one.
        std::vector<fs::path> to_hydrate{"/already/listed"};
        placeholder_sweep(st.s, st.files, to_hydrate);
        EXPECT_EQ(st.s.manifest.entries.at("a").keep, c.after) << row;
        EXPECT_EQ(to_hydrate.size(), c.listed ? 2u : 1u) << row;
        if (c.listed) {
            EXPECT_EQ(to_hydrate.back(), path) << row;
        }
        EXPECT_EQ(st.hooks->freed.size(), c.freed ? 1u : 0u) << row;
        // An online entry with a local file costs a save even if its mode ends where it began:
        // unpinned, it is freed and is online again, yet one save is counted.
        const bool changed = c.after != c.before || (c.before == Keep::online && !c.online_only);
        EXPECT_EQ(counter.saves(), changed ? 1 : 0) << row;
    }
}

// Each file here has a reason to be left alone, and two of them have a pin choice that would
// otherwise be followed.
TEST(PlaceholderSweep, LeavesEditedPlainAndMissingFilesAndDoesNothingWhenOff) {
    OnDemandStore st;
    synced_file(st.s, "e", "e.txt", "e", Keep::opened);
    write(st.at("e.txt"), "unsent edit");
    synced_file(st.s, "p", "p.txt", "p", Keep::opened);  // a plain file: no placeholder state
    synced_file(st.s, "m", "m.txt", "m", Keep::opened);
    fs::remove(st.at("m.txt"));
    // The unpin on the edited file would free it and lose the unsent edit. The pin on the missing
    // file would list a path that has nothing to fill.
    st.files.states[st.at("e.txt").string()] = placeholder(false, false, true);
    st.files.states[st.at("m.txt").string()] = placeholder(true, true, false);
    std::vector<fs::path> to_hydrate;
    // Without hooks the sweep must return with nothing done. The checks come after both sweeps, so
    // a change made by either one shows.
    placeholder_sweep(st.s, st.files, to_hydrate);  // no hooks yet
    st.s.hooks = st.hooks;
    placeholder_sweep(st.s, st.files, to_hydrate);
    EXPECT_TRUE(to_hydrate.empty());
    EXPECT_TRUE(st.hooks->freed.empty());
    for (const char* id : {"e", "p", "m"}) EXPECT_EQ(st.s.manifest.entries.at(id).keep, Keep::opened) << id;
    EXPECT_EQ(slurp(st.at("e.txt")), "unsent edit");
}

// An online entry's file that holds content again. A fill's is the platform's content; the
// user's (a placeholder written through the filter, no longer in sync, or an editor's save
// over it, a plain file) is an edit the pass sends, even when the entry has no digest to tell
// it by. Both the sweep and switching files on demand off make the entry an opened one.
TEST(PlaceholderSweep, ContentAtAnOnlineEntryIsTheUsersUnlessAFillBroughtIt) {
    enum class File { filled, written, saved_over, online_only };
    struct Case {
        const char* what;
        File file;
        bool digest;
        Keep after;
        bool changed;
    };
    const Case cases[] = {
        {"filled", File::filled, true, Keep::opened, false},
        {"filled, no digest", File::filled, false, Keep::opened, false},
        {"written through the filter", File::written, true, Keep::opened, true},
        {"written, no digest", File::written, false, Keep::opened, true},
        {"saved over by an editor", File::saved_over, true, Keep::opened, true},
        {"saved over, no digest", File::saved_over, false, Keep::opened, true},
        {"still online only", File::online_only, true, Keep::online, false},
    };
    for (const auto& c : cases) {
        for (const bool detach : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (detach ? ", switched off" : ", swept"));
            OnDemandStore st;
            synced_file(st.s, "a", "W/a.txt", "platform", Keep::online);
            // With no digest recorded, content can't be compared with the entry, and the
            // placeholder state has to decide whose bytes these are.
            if (!c.digest) st.s.manifest.entries.at("a").sha.clear();
            // The sweep saves nothing for the file that is still online only, so the manifest is
            // saved here for the later check that reads it back from disk.
            ASSERT_TRUE(save_manifest(st.s));
            st.s.hooks = st.hooks;
            const fs::path path = st.at("W/a.txt");
            // The user's bytes have the recorded size and time: only their content tells them.
            if (c.file == File::written || c.file == File::saved_over) {
                // "PLATFORM" has the eight bytes of "platform" in another case, so a check by size
                // and time alone would take the edit for the synced content.
                write(path, "PLATFORM");
                set_mtime(path, 1'700'000'000);
            }
            // In sync and with content: a fill brought it. The written file differs only in being
            // out of sync, and the one saved over gets no state at all, which makes it a plain
            // file.
            if (c.file == File::filled) st.files.states[path.string()] = {true, true, false, false, false};
            if (c.file == File::written) st.files.states[path.string()] = {true, false, false, false, false};
            if (c.file == File::online_only) {
                st.files.states[path.string()] = placeholder(true, false, false);
                st.hooks->online.insert(path.string());
            }

            // Both ways out of the online state must judge the content alike, so they share the
            // expectations below, except for whether an online-only file survives.
            if (detach) {
                ASSERT_TRUE(detach_hooks(st.s, st.files));
            } else {
                std::vector<fs::path> to_hydrate;
                placeholder_sweep(st.s, st.files, to_hydrate);
            }
            EXPECT_EQ(st.s.manifest.entries.at("a").keep, c.after);
            // The mode is checked in memory and on disk, since a change that was not saved would
            // be lost when the store is next opened.
            EXPECT_EQ(st.on_disk().entries.at("a").keep, c.after);
            std::vector<std::string> changed;
            // Making the entry opened must not record the user's bytes as synced, or the edit
            // would no longer be found here and sent.
            for (const auto& row : local_changes(st.s))
                if (row.what == "changed") changed.push_back(row.id);
            EXPECT_EQ(changed, c.changed ? std::vector<std::string>{"a"} : std::vector<std::string>{});
            // Nothing with content is ever deleted; an online-only file goes when the hooks do.
            EXPECT_EQ(fs::exists(path), c.file != File::online_only || !detach);
            if (c.changed) {
                EXPECT_EQ(slurp(path), "PLATFORM");
            }
        }
    }
}

// Of five entries only a and b get a mark: c holds an edit, d is a placeholder already and m has
// no file.
TEST(AttachHooks, MarksUnchangedPlainFilesWithTheirPins) {
    OnDemandStore st;
    synced_file(st.s, "a", "a.txt", "a", Keep::always);
    synced_file(st.s, "b", "b.txt", "b", Keep::opened);
    synced_file(st.s, "c", "c.txt", "c", Keep::opened);
    write(st.at("c.txt"), "unsent edit");
    synced_file(st.s, "d", "d.txt", "d", Keep::always);
    st.files.states[st.at("d.txt").string()] = placeholder(false, false, false);
    synced_file(st.s, "m", "m.txt", "m", Keep::opened);
    fs::remove(st.at("m.txt"));
    SaveCounter counter;
    attach_hooks(st.s, st.hooks, st.files);
    EXPECT_EQ(st.s.hooks, st.hooks);
    ASSERT_EQ(st.hooks->marks.size(), 2u);
    EXPECT_EQ(st.hooks->marks[0].path, st.at("a.txt").string());
    EXPECT_EQ(st.hooks->marks[0].identity, "a");
    // The keep mode decides the pin: always is marked pinned, opened is not.
    EXPECT_TRUE(st.hooks->marks[0].pinned);
    EXPECT_EQ(st.hooks->marks[1].identity, "b");
    EXPECT_FALSE(st.hooks->marks[1].pinned);
    // Marking touches the files and not the entries, so there is nothing to save.
    EXPECT_EQ(counter.saves(), 0);

    // A second attach replaces the hooks and marks again what is still plain.
    auto second = std::make_shared<FakeHooks>();
    attach_hooks(st.s, second, st.files);
    EXPECT_EQ(st.s.hooks, second);
    EXPECT_EQ(second->marks.size(), 2u);
}

// A file of the user's where an online entry's file was (put there while files on demand
// was off) is no platform content: marked in sync, freeing its space could throw it away.
TEST(AttachHooks, LeavesAFileOfTheUsersAtAnOnlineEntryPlain) {
    struct Case {
        const char* what;
        std::string content;
        bool marked;
    };
    // Bytes equal to the recorded content can be fetched again, so marking that file puts nothing
    // of the user's at risk.
    const Case cases[] = {{"other content", "the user's own", false}, {"the recorded content", "platform", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OnDemandStore st;
        synced_file(st.s, "a", "a.txt", "platform", Keep::online);
        write(st.at("a.txt"), c.content);
        attach_hooks(st.s, st.hooks, st.files);
        EXPECT_EQ(st.hooks->marks.size(), c.marked ? 1u : 0u);
        EXPECT_EQ(slurp(st.at("a.txt")), c.content);
    }
}

TEST(DetachHooks, DropsOnlineOnlyFilesRevertsTheRestAndSavesOnce) {
    OnDemandStore st;
    synced_file(st.s, "a", "a.txt", "a", Keep::opened);  // online-only placeholder
    synced_file(st.s, "b", "b.txt", "b", Keep::always);  // filled placeholder
    synced_file(st.s, "c", "c.txt", "c", Keep::opened);  // plain file
    st.files.states[st.at("a.txt").string()] = placeholder(true, false, false);
    st.files.states[st.at("b.txt").string()] = placeholder(false, true, false);
    {
        // Detaching with no hooks attached succeeds and does nothing. This has to run before the
        // hooks are set, while the online-only file still exists to show that it was left alone.
        SaveCounter off;
        ASSERT_TRUE(detach_hooks(st.s, st.files));
        EXPECT_EQ(off.saves(), 0);
        EXPECT_TRUE(fs::exists(st.at("a.txt")));
    }
    st.s.hooks = st.hooks;
    SaveCounter counter;
    ASSERT_TRUE(detach_hooks(st.s, st.files));
    // One save covers the whole detach, however many entries it went through.
    EXPECT_EQ(counter.saves(), 1);
    EXPECT_EQ(st.s.hooks, nullptr);
    EXPECT_EQ(st.hooks.use_count(), 1);  // the store's share is released
    EXPECT_FALSE(fs::exists(st.at("a.txt")));
    const auto m = st.on_disk();
    // The entry was opened, but its file held no content and is gone, so it becomes online: the
    // content is now only on the platform.
    EXPECT_EQ(m.entries.at("a").keep, Keep::online);
    EXPECT_EQ(m.entries.at("b").keep, Keep::always);
    EXPECT_EQ(m.entries.at("c").keep, Keep::opened);
    // Only the filled placeholder is turned back into a plain file. The online-only one was
    // deleted instead, and c was plain from the start.
    EXPECT_EQ(st.files.reverted, std::vector<std::string>{st.at("b.txt").string()});
    EXPECT_EQ(slurp(st.at("c.txt")), "c");
}

// The identity is known to the fake from the start, so the first empty answer comes from the store
// having no hooks. A path that climbs out of the folder gives no identity either.
TEST(PlaceholderIdentity, AsksTheHooksOnlyWhileAttached) {
    OnDemandStore st;
    st.hooks->identities[st.at("W/x.txt").string()] = "id-7";
    EXPECT_EQ(placeholder_identity(st.s, "W/x.txt"), std::nullopt);
    st.s.hooks = st.hooks;
    EXPECT_EQ(placeholder_identity(st.s, "W/x.txt"), "id-7");
    EXPECT_EQ(placeholder_identity(st.s, "../x.txt"), std::nullopt);
}
