// The file verbs of "--sync-keep" on a real store: which entry or flow each verb changes,
// the page and the address of "open" and "link", and the notice for a file the platform
// does not know yet, once a minute.
#include "sync/verbs.h"

#include "app/notify.h"
#include "localfiles/local_fixture.h"
#include "localfiles/operations.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl;
using namespace wl::sync;
using localstore::Keep;
using wl::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Toast {
    std::string tag, title, body;
    std::optional<std::string> reveal;
};

struct Verbs {
    TempDir tmp;
    SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path() / "home"};
    Sync sync{paths};
    wl::test::BeneathFilter filter{tmp.path() / "home/Weftlane"};  // not mounted unless a test says so
    localfiles::Local local{[this] { return sync_root(sync.config); }, filter.reach()};
    KickChannel channel;
    NotifySeen seen;
    std::vector<Toast> toasts;
    std::vector<std::string> opened, copied;
    std::int64_t now = 1'700'000'000;
    FileVerbLinks links;

    Verbs() {
        sync.config.ensure_loaded();
        (void)sync.kick.with([&](std::optional<KickSender>& k) { k.emplace(channel.queue); });
        sync.links.toast = [this](const std::string& tag, const std::string& title, const std::string& body,
                                  const std::optional<std::string>& reveal) {
            if (toast_once(&seen, tag)) toasts.push_back({tag, title, body, reveal});
        };
        links.open_path_later = [this](const std::string& page) { opened.push_back(page); };
        links.platform_address = [] { return std::string("http://localhost:9//"); };
        links.copy_text = [this](const std::string& text) { copied.push_back(text); };
        links.unix_seconds = [this] { return now; };
        (void)local.with_store([](localstore::LocalStore& s) -> std::expected<void, std::string> {
            wl::test::as_case_folding(s);  // paths of the file manager in another case
            auto file = [&](std::string id, std::string rel, std::string flow, std::string_view content = "data") {
                wl::test::synced_file(s, id, rel, content);
                s.manifest.entries[id].flow = std::move(flow);
            };
            file("f1", "Sales/Leads/plan.PDF", "F");
            file("f2", "Sales/Leads/other.txt", "F");
            file("g1", "Sales/deep/x.txt", "G");
            file("u1", "Unfiled/u.txt", "");
            file("c1", "Sales/Leads/changed.txt", "F");
            wl::test::write(s.root / "Sales/Leads/changed.txt", "edited here");
            return localstore::save_manifest(s);
        });
    }

    fs::path root() const { return tmp.path() / "home/Weftlane"; }
    Keep keep(const std::string& id) {
        return localfiles::with_store_entry_status(local, id).value().value().keep;
    }
    std::map<std::string, Keep> flows() {
        return sync.config.config.with([](Config& c) { return c.flows; }).value();
    }
    std::size_t take_kicks() {
        std::lock_guard l(channel.queue->m);
        return std::exchange(channel.queue->pending, 0);
    }
};

}  // namespace

TEST(FileVerbs, TheVerbTableOnARealStore) {
    Verbs v;
    const std::string r = v.root().string();
    struct Row {
        std::string verb, path;
        std::map<std::string, Keep> keeps;  // after the verb
        std::map<std::string, Keep> flows;
    };
    using K = Keep;
    const Row rows[] = {
        // A file, ASCII case ignored.
        {"always", r + "/Sales/Leads/Plan.pdf", {{"f1", K::always}, {"f2", K::opened}}, {}},
        // A verb outside the table keeps the file as opened.
        {"pin", r + "/Sales/Leads/plan.PDF", {{"f1", K::opened}}, {}},
        // A file changed here is not freed.
        {"online", r + "/Sales/Leads/changed.txt", {{"c1", K::opened}}, {}},
        // Folders whose files lie only deeper, or in no flow: nothing.
        {"always", r + "/Sales", {{"f1", K::opened}, {"g1", K::opened}}, {}},
        {"always", r + "/Unfiled", {{"u1", K::opened}}, {}},
        // Outside the sync folder: nothing.
        {"always", v.tmp.path().string() + "/elsewhere/plan.PDF", {{"f1", K::opened}}, {}},
        // A folder names the flow of its files; a trailing "/" is the same folder.
        {"always", r + "/Sales/Leads/", {{"f1", K::always}, {"f2", K::always}, {"g1", K::opened}}, {{"F", K::always}}},
        {"online", r + "/sales/leads", {{"f1", K::online}, {"f2", K::online}, {"c1", K::always}}, {{"F", K::online}}},
    };
    for (const auto& row : rows) {
        run_file_verb(v.sync, v.local, row.verb, row.path, v.links);
        for (const auto& [id, keep] : row.keeps)
            EXPECT_EQ(v.keep(id), keep) << row.verb << " " << row.path << ": " << id;
        EXPECT_EQ(v.flows(), row.flows) << row.verb << " " << row.path;
        EXPECT_EQ(v.take_kicks(), 1u) << row.verb << " " << row.path;
    }
    EXPECT_FALSE(fs::exists(v.root() / "Sales/Leads/plan.PDF")) << "freed";
    EXPECT_EQ(wl::test::slurp(v.root() / "Sales/Leads/changed.txt"), "edited here");
    EXPECT_TRUE(v.toasts.empty());
}

TEST(FileVerbs, OpenAndLinkNameTheFilesPlatformPage) {
    Verbs v;
    run_file_verb(v.sync, v.local, "open", (v.root() / "SALES/Leads/plan.pdf").string(), v.links);
    run_file_verb(v.sync, v.local, "link", (v.root() / "Sales/Leads/plan.PDF").string(), v.links);
    EXPECT_EQ(v.opened, std::vector<std::string>{"/dashboard/files?file=f1"});
    EXPECT_EQ(v.copied, std::vector<std::string>{"http://localhost:9/dashboard/files?file=f1"});
    EXPECT_TRUE(v.toasts.empty());
    EXPECT_EQ(find_entry_for_path(v.local, (v.root() / "Sales/deep/x.txt").string()), "g1");
    EXPECT_EQ(find_entry_for_path(v.local, (v.root() / "Sales/deep").string()), std::nullopt);
    EXPECT_EQ(find_entry_for_path(v.local, "/elsewhere/Sales/deep/x.txt"), std::nullopt);
}

TEST(FileVerbs, AFileNotSentYetGetsOneNoticePerMinute) {
    Verbs v;
    const std::string path = (v.root() / "Sales/new.txt").string();
    v.now = 60 * 1000 + 5;
    run_file_verb(v.sync, v.local, "open", path, v.links);
    v.now += 50;  // the same minute
    run_file_verb(v.sync, v.local, "open", path, v.links);
    run_file_verb(v.sync, v.local, "link", path, v.links);
    ASSERT_EQ(v.toasts.size(), 1u);
    EXPECT_EQ(v.toasts[0].tag, "sync:notyet:" + path + ":1000");
    EXPECT_EQ(v.toasts[0].title, "Not in Weftlane yet");
    EXPECT_EQ(v.toasts[0].body, "This file has not been sent to Weftlane yet. It will be within a minute or two.");
    EXPECT_EQ(v.toasts[0].reveal, std::nullopt);
    v.now += 10;  // the next minute
    run_file_verb(v.sync, v.local, "link", path, v.links);
    ASSERT_EQ(v.toasts.size(), 2u);
    EXPECT_EQ(v.toasts[1].tag, "sync:notyet:" + path + ":1001");
    v.now = -5;  // a clock before 1970 counts as minute 0
    run_file_verb(v.sync, v.local, "open", path, v.links);
    ASSERT_EQ(v.toasts.size(), 3u);
    EXPECT_EQ(v.toasts[2].tag, "sync:notyet:" + path + ":0");
    EXPECT_TRUE(v.opened.empty());
    EXPECT_TRUE(v.copied.empty());
}

TEST(FileVerbs, ABrokenStoreChangesNothingAndWakesTheSync) {
    Verbs v;
    try {
        (void)v.local.with_store([](localstore::LocalStore& s) -> std::expected<void, std::string> {
            localstore::ChangeScope change(s);
            throw std::runtime_error("half-way");
        });
    } catch (const std::runtime_error&) {
    }
    run_file_verb(v.sync, v.local, "always", (v.root() / "Sales/Leads").string(), v.links);
    EXPECT_EQ(v.take_kicks(), 1u);
    EXPECT_TRUE(v.flows().empty());
    run_file_verb(v.sync, v.local, "open", (v.root() / "Sales/Leads/plan.PDF").string(), v.links);
    EXPECT_EQ(v.toasts.size(), 1u) << "a store that cannot say counts as a file not sent yet";
}

// The file manager hands over the paths it shows. While the store reaches its files beneath
// files on demand's filter, they are still taken against the folder the file manager knows.
TEST(FileVerbs, TakePathsAsTheFileManagerShowsThemWhileTheFilesAreReachedBeneathTheFilter) {
    Verbs v;
    v.filter.mounted = true;
    const std::string r = v.root().string();
    EXPECT_EQ(find_entry_for_path(v.local, r + "/sales/leads/PLAN.pdf"), "f1");
    // This process's own path to the file is nothing the file manager could hand over.
    EXPECT_EQ(find_entry_for_path(v.local, (v.filter.beneath() / "Sales/Leads/plan.PDF").string()), std::nullopt);

    run_file_verb(v.sync, v.local, "online", r + "/Sales/Leads/other.txt", v.links);
    EXPECT_EQ(v.keep("f2"), Keep::online);
    EXPECT_FALSE(fs::exists(v.root() / "Sales/Leads/other.txt"));
    run_file_verb(v.sync, v.local, "always", r + "/Sales/Leads", v.links);
    EXPECT_EQ(v.flows(), (std::map<std::string, Keep>{{"F", Keep::always}}));
    EXPECT_EQ(v.keep("f1"), Keep::always);
    run_file_verb(v.sync, v.local, "link", r + "/Sales/deep/x.txt", v.links);
    EXPECT_EQ(v.copied, std::vector<std::string>{"http://localhost:9" + file_page("g1")});
    EXPECT_TRUE(v.toasts.empty());
}
