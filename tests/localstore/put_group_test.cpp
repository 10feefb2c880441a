// Downloads placed in groups: each part file is checked again as place_download checks one,
// the group is recorded with one save, and a crash between the renames and the save leaves
// whole files that the next download of the same files adopts instead of copying.
#include "localstore/put.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace wl::localstore;
using namespace wl::test;

namespace {

// A download written into its part file and finished with its group, not placed yet.
PlacedPart downloaded(LocalStore& s, const Meta& m, std::string_view content) {
    auto target = choose_download_target(s, m, "Unfiled");
    EXPECT_TRUE(target) << target.error();
    PartFile part(target->part);
    EXPECT_TRUE(part.write(content)) << part.error();
    auto written = part.finish(PartFile::Flush::with_group);
    EXPECT_TRUE(written) << written.error();
    part.release();
    return {m, *target, *written};
}

const char* g_die_at = nullptr;
int die_here(std::string_view where) {
    if (g_die_at && where == g_die_at) ::_exit(7);
    return 0;
}

}  // namespace

TEST(PlaceDownloads, EachFileOfAGroupIsCheckedAloneAndTheGroupSavedOnce) {
    const std::string moved = "the file's place changed during the download";
    StoreFixture st;
    synced_file(st.s, "k", "Acme/Sales/known.txt", "old version");
    ASSERT_TRUE(save_manifest(st.s));
    Meta known = sales_meta("k", "known.txt");
    known.version = "v2";
    Meta edited_meta = sales_meta("e", "edited.txt");
    synced_file(st.s, "e", "Acme/Sales/edited.txt", "synced");
    ASSERT_TRUE(save_manifest(st.s));
    edited_meta.version = "v2";

    std::vector<PlacedPart> group{
        downloaded(st.s, sales_meta("n", "new.txt"), "new file"),
        downloaded(st.s, known, "new version"),
        downloaded(st.s, sales_meta("t", "taken.txt"), "platform's"),
        downloaded(st.s, sales_meta("r", "replaced.txt"), "ours"),
        downloaded(st.s, edited_meta, "platform's v2"),
    };
    // Meanwhile: the user saves a file where t goes, another writer replaces r's part file,
    // and e is edited here.
    write(st.at("Acme/Sales/taken.txt"), "the user's own");
    ::unlink(group[3].target.part.c_str());
    write(group[3].target.part, "someone else's");
    write(st.at("Acme/Sales/edited.txt"), "edited here");

    const std::uint64_t appends = st.s.journal.appends;
    auto results = place_downloads(st.s, group);
    ASSERT_EQ(results.size(), group.size());

    struct Want {
        const char* id;
        std::string error;  // "" when placed
        std::string rel;
        std::string content;  // at rel afterwards
    };
    const Want want[] = {
        {"n", "", "Acme/Sales/new.txt", "new file"},
        {"k", "", "Acme/Sales/known.txt", "new version"},
        {"t", moved, "Acme/Sales/taken.txt", "the user's own"},
        {"r", moved, "Acme/Sales/replaced.txt", ""},
        {"e", "changed_here", "Acme/Sales/edited.txt", "edited here"},
    };
    const Manifest record = st.on_disk();
    for (std::size_t i = 0; i < group.size(); ++i) {
        const Want& w = want[i];
        SCOPED_TRACE(w.id);
        if (w.error.empty()) {
            ASSERT_TRUE(results[i]) << results[i].error();
            EXPECT_EQ(*results[i], st.at(w.rel).string());
            EXPECT_EQ(record.entries.at(w.id).rel, w.rel);
            EXPECT_EQ(record.entries.at(w.id).sha, sha256_hex(w.content));
        } else {
            ASSERT_FALSE(results[i]);
            EXPECT_EQ(results[i].error(), w.error);
        }
        if (!w.content.empty()) {
            EXPECT_EQ(slurp(st.at(w.rel)), w.content);
        }
    }
    EXPECT_FALSE(record.entries.contains("t"));
    EXPECT_EQ(record.entries.at("e").version, "v-e") << "the edited file keeps its recorded version";
    EXPECT_EQ(st.s.journal.appends, appends + 1) << "one save for the group";
    // Every part file is gone but the one that was never ours.
    EXPECT_EQ(names_in(st.at("Acme/Sales")),
              (std::vector<std::string>{"edited.txt", "known.txt", "new.txt", "replaced.weftlane-part", "taken.txt"}));
}

// Killed after a group's renames, before its record: the files are whole at their places,
// and the next download of a file new here takes its file for its own (no "a (2).txt"). (A
// known file's new version shows as an edit that holds the platform's bytes, which the
// pass adopts before any download.)
TEST(PlaceDownloads, AGroupPlacedButNotRecordedIsAdoptedNotCopied) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    {
        auto s = open_store(root).value();
        synced_file(s, "k", "Acme/Sales/known.txt", "old version");
        ASSERT_TRUE(save_manifest(s));
        ASSERT_TRUE(flush_record(s));
    }
    Meta known = sales_meta("k", "known.txt");
    known.version = "v2";
    const std::vector<std::pair<Meta, std::string>> files{
        {sales_meta("a", "a.txt"), "alpha"}, {sales_meta("b", "b.txt"), "beta"}, {known, "new version"}};
    auto group_of = [&](LocalStore& s, std::size_t count) {
        std::vector<PlacedPart> group;
        for (std::size_t i = 0; i < count; ++i) {
            const auto& [m, content] = files[i];
            Meta with_sha = m;
            with_sha.sha = sha256_hex(content);
            group.push_back(downloaded(s, with_sha, content));
        }
        return group;
    };

    pid_t pid = ::fork();
    if (pid == 0) {
        g_die_at = "put:group-placed";
        set_checkpoint_hook(die_here);
        auto s = open_store(root).value();
        auto group = group_of(s, files.size());
        (void)place_downloads(s, group);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);

    auto s = open_store(root).value();
    EXPECT_EQ(names_in(root / "Acme/Sales"), (std::vector<std::string>{"a.txt", "b.txt", "known.txt"}));
    EXPECT_FALSE(s.manifest.entries.contains("a"));
    EXPECT_EQ(s.manifest.entries.at("k").version, "v-k");

    EXPECT_EQ(slurp(root / "Acme/Sales/known.txt"), "new version");
    auto group = group_of(s, 2);
    auto results = place_downloads(s, group);
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(names_in(root / "Acme/Sales"), (std::vector<std::string>{"a.txt", "b.txt", "known.txt"}));
    const Manifest record = read_durable_record(root).value();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& [m, content] = files[i];
        SCOPED_TRACE(m.id);
        ASSERT_TRUE(record.entries.contains(m.id));
        EXPECT_EQ(record.entries.at(m.id).rel, "Acme/Sales/" + m.name);
        EXPECT_EQ(record.entries.at(m.id).sha, sha256_hex(content));
        EXPECT_EQ(slurp(root / ("Acme/Sales/" + m.name)), content);
    }
}

// An ext4 made or mounted without its journal has no ordered log: its files must then be
// flushed one by one, so only an entry that is this very device's journal may count.
TEST(PlaceDownloads, OnlyTheDevicesOwnJournalCoversItsFiles) {
    TempDir journals;
    for (const char* name : {"vda1-8", "dm-0-8", "sdb-x", "nvme0n1p2-"})
        std::filesystem::create_directory(journals.path() / name);
    struct Case { std::string_view device; bool listed; };
    const Case cases[] = {
        {"vda1", true}, {"vda", false}, {"vda1-8", false}, {"dm-0", true}, {"dm", false},
        {"sdb", false}, {"nvme0n1p2", false}, {"", false},
    };
    for (auto [device, listed] : cases) EXPECT_EQ(journal_listed(journals.path(), device), listed) << device;
    EXPECT_FALSE(journal_listed(journals.path() / "missing", "vda1"));
}
