// A small sync pass driven only through the accessors the sync engine uses, each of which
// takes the store lock once: download, local edit, conflict copy, platform rename and move,
// place refresh, freeing and forgetting. The folder and the record are checked at the end.
#include "localfiles/accessors.h"

#include "localstore/hash.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl;
using namespace wl::test;
using localstore::Keep;

namespace {

localstore::Meta meta(std::string id, std::string name, std::string flow, std::string flow_id) {
    localstore::Meta m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.workspace = "Acme";
    m.flow = std::move(flow);
    m.flow_id = std::move(flow_id);
    m.org = "ws1";
    m.version = "v1";
    return m;
}

// A download as the sync pass makes it: target, part file streamed outside the lock, placed.
std::expected<std::string, std::string> download(fw::StateRegistry& app, const localstore::Meta& m,
                                                 std::string_view content) {
    auto target = localfiles::local_choose_download_target(app, m, "Loose");
    if (!target) return std::unexpected(target.error());
    localstore::PartFile part(target->part);
    if (!part.write(content)) return std::unexpected(part.error());
    auto written = part.finish();
    if (!written) return std::unexpected(written.error());
    part.release();
    return localfiles::local_place_download(app, m, *target, *written);
}

}  // namespace

TEST(SyncScenario, APassThroughTheAccessorsLeavesFolderAndRecordInStep) {
    TempDir tmp;
    const fs::path root = tmp.path() / "Weftlane";
    fw::StateRegistry app;
    EXPECT_EQ(localfiles::local_layout(app).error(), "the store is not set up");
    app.manage<localfiles::Local>([root]() -> std::expected<fs::path, std::string> { return root; });

    // Downloads.
    ASSERT_TRUE(download(app, meta("a", "plan.txt", "Sales", "f1"), "plan v1"));
    ASSERT_TRUE(download(app, meta("b", "notes.txt", "Sales", "f1"), "notes v1"));
    ASSERT_TRUE(download(app, meta("c", "old.txt", "", ""), "old"));
    ASSERT_EQ(localfiles::local_layout(app).value(), 2u);
    EXPECT_EQ(localfiles::local_entry_keys(app).value(), (std::vector<std::string>{"a", "b", "c"}));

    // The user edits one file and adds another; the scan sees both.
    write(root / "Acme/Sales/notes.txt", "notes edited here");
    write(root / "Acme/Sales/mine.txt", "mine");
    auto scanned = localfiles::local_scan(app).value();
    ASSERT_EQ(scanned.first.size(), 1u);
    EXPECT_EQ(scanned.first[0].id, "b");
    EXPECT_EQ(scanned.first[0].what, "changed");
    ASSERT_EQ(scanned.second.size(), 1u);
    EXPECT_EQ(scanned.second[0].rel, "Acme/Sales/mine.txt");

    // The new file is uploaded and recorded; the edited one meets a newer platform version:
    // the local version is set aside and the platform's is put in its place.
    const auto mine = localfiles::local_rel_path(app, "Acme/Sales/mine.txt").value();
    ASSERT_TRUE(localfiles::local_record_entry(app, "m", "Acme/Sales/mine.txt", "v1", read_stamp(mine), "", "", ""));
    EXPECT_EQ(download(app, meta("b", "notes.txt", "Sales", "f1"), "notes v2").error(),
              "changed_here");
    EXPECT_EQ(localfiles::local_keep_conflict_copy(app, "b", "PC").value(), "Acme/Sales/notes (PC's copy).txt");
    ASSERT_TRUE(download(app, meta("b", "notes.txt", "Sales", "f1"), "notes v2"));

    // Platform rename and move; the emptied unfiled folder is two levels down and goes.
    EXPECT_TRUE(localfiles::local_rename_entry_file(app, "a", "Plan 2024.txt").value());
    EXPECT_EQ(localfiles::local_rename_in_folder(app, "c", "Acme/Sales", "f1", "").value(), "Acme/Sales/old.txt");
    EXPECT_FALSE(fs::exists(root / "Acme/Loose"));

    // Places: the uploaded file learns its workspace and flow.
    const std::vector<std::string> workspaces{"ws1"};
    ASSERT_TRUE(localfiles::with_store_refresh_places(
        *app.state<localfiles::Local>(),
        [](const std::string& id) -> std::optional<localstore::PlatformFilePlace> {
            if (id == "m") return localstore::PlatformFilePlace{0, {"f1"}};
            return std::nullopt;
        },
        [](std::string_view) -> std::optional<localstore::FolderPlace> { return std::nullopt; }, workspaces));
    EXPECT_EQ(localfiles::local_entry_rel(app, "m").value(),
              (localstore::EntryRelPlace{"Acme/Sales/mine.txt", "f1", "ws1", ""}));
    EXPECT_EQ(localfiles::local_entry_flow(app, "m").value(), "f1");

    // Synced versions, then the flow is freed and one file forgotten.
    ASSERT_TRUE(localfiles::local_mark_synced_hashed(app, "m", "v2", read_stamp(mine)));
    ASSERT_TRUE(localfiles::local_update_entry_version(app, "a", "v2", localstore::sha256_hex("plan v1")));
    auto& local = *app.state<localfiles::Local>();
    ASSERT_TRUE(localfiles::with_store_keep_flow(local, {std::nullopt, std::nullopt, "f1", {"f1"}}, Keep::online));
    ASSERT_TRUE(localfiles::local_forget_entry(app, "c"));
    EXPECT_TRUE(localfiles::local_entry_missing(app, "a").value());
    EXPECT_EQ(localfiles::local_entry_status(app, "zz").value(), std::nullopt);

    // The folder: only the conflict copy (no entry) and the store's own folder are left.
    std::vector<std::string> files;
    for (auto& d : fs::recursive_directory_iterator(root))
        if (d.is_regular_file() && d.path().parent_path().filename() != ".weftlane")
            files.push_back(d.path().lexically_relative(root).string());
    EXPECT_EQ(files, std::vector<std::string>{"Acme/Sales/notes (PC's copy).txt"});

    // The record on disk is the one in memory.
    const auto m = localstore::read_manifest(slurp(root / ".weftlane/manifest.json")).value();
    std::vector<std::string> rows;
    for (const auto& [id, e] : m.entries) rows.push_back(id + " " + e.rel + " " + std::string(keep_name(e.keep)));
    EXPECT_EQ(rows, (std::vector<std::string>{"a Acme/Sales/Plan 2024.txt online", "b Acme/Sales/notes.txt online",
                                              "m Acme/Sales/mine.txt online"}));
    EXPECT_EQ(m.entries.at("m").sha, localstore::sha256_hex("mine"));
    EXPECT_EQ(localfiles::local_entry_rows(app).value().size(), 3u);
}
