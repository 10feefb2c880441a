// The real program killed with SIGKILL in the middle of a conflict: the user's version is set
// aside as a copy and sent, and the platform holds the download of its own version when the
// program dies. Started again, the program ends the conflict as it would have: the platform's
// version at the path, the copy on both sides, each file once, no part file left behind.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/real_client_desktop.h"
#include "test_files.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "localstore/hash.h"
#include "localstore/store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::eventually;
using wl::test_support::read_file;

namespace {

// Written a minute ago, so that the pass does not leave it waiting as freshly changed.
void write_aged(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fs::last_write_time(p, fs::file_time_type::clock::now() - 1min);
}

class SyncCrash : public fakes::RealClientDesktop {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_desktop());
        api.with([](fakes::FakeSyncModel& m) {
            m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1"});
            m.files.push_back({.id = "c1", .workspace = "w1", .name = "notes.txt", .content = "first"});
        });
        ASSERT_TRUE(server.start());
        fs::create_directories(appdata / "com.weftlane.desktop");
        auto c = fakes::signed_in_sync_config(api);
        c.folder = root.string();
        c.flows["ws:w1"] = wl::localstore::Keep::always;
        write_sync_json(c);
    }

    // Each start runs a pass a few seconds later.
    void start() { ASSERT_NO_FATAL_FAILURE(start_client({"--background"})); }

    // Every file of the folder but the store's own, by path.
    std::map<std::string, std::string> folder_files() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".weftlane") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = read_file(it->path());
        }
        return out;
    }
    // The version the record holds for a file, as a start would find it ("" for none).
    std::string recorded_version(const std::string& id) const {
        auto record = wl::localstore::read_durable_record(root);
        if (!record) return "";
        auto it = record->entries.find(id);
        return it == record->entries.end() ? "" : it->second.version;
    }
    std::map<std::string, std::string> platform_files() const {
        std::map<std::string, std::string> out;
        for (const auto& f : api.model().files) {
            EXPECT_FALSE(out.contains(f.name)) << "twice on the platform: " << f.name;
            out[f.name] = f.content;
        }
        return out;
    }

    fakes::FakeSyncApi api{server};
    fs::path root = fs::path(std::getenv("HOME")) / "Weftlane";
};

TEST_F(SyncCrash, KilledWhileTheConflictsDownloadIsHeldTheNextStartEndsTheConflict) {
    const std::string path = "Team/Unfiled/notes.txt";
    const std::string copy = "Team/Unfiled/notes (Test's copy).txt";

    // The first sync, then the program quits.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return recorded_version("c1") == "v1"; }, 60s)) << client->output_text();
    client->stop();
    ASSERT_EQ(read_file(root / path), "first");

    // Both sides change the file while it is not running.
    write_aged(root / path, "mine");
    api.with([](fakes::FakeSyncModel& m) {
        m.files[0].content = "theirs";
        m.files[0].version = "v2";
    });

    // The next start sets "mine" aside, sends it, and dies while the platform holds the
    // download of "theirs".
    server.clear_requests();
    server.set_fault("/api/files/c1", {.delay = 60s, .times = 1, .when_method = "GET"});
    ASSERT_NO_FATAL_FAILURE(start());
    auto held = server.wait_for([](const fakes::RecordedRequest& r) { return r.method == "GET" && r.path == "/api/files/c1"; },
                                60s);
    ASSERT_TRUE(held) << client->output_text();
    ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !client->running(); }, 10s));
    server.clear_faults();
    ASSERT_FALSE(fs::exists(root / path)) << "the platform's version was placed before the kill";
    EXPECT_EQ(read_file(root / copy), "mine");
    EXPECT_EQ(platform_files(), (std::map<std::string, std::string>{{"notes.txt", "theirs"},
                                                                    {"notes (Test's copy).txt", "mine"}}));

    // Started again, it fetches the platform's version to the path.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(eventually([&] { return recorded_version("c1") == "v2"; }, 60s)) << client->output_text();
    client->stop();

    EXPECT_EQ(folder_files(), (std::map<std::string, std::string>{{path, "theirs"}, {copy, "mine"}}));
    EXPECT_EQ(platform_files(), (std::map<std::string, std::string>{{"notes.txt", "theirs"},
                                                                    {"notes (Test's copy).txt", "mine"}}));
    auto record = wl::localstore::read_durable_record(root);
    ASSERT_TRUE(record) << record.error();
    ASSERT_EQ(record->entries.size(), 2u);
    for (const auto& [id, e] : record->entries) {
        EXPECT_NE(wl::localstore::keep_name(e.keep), "online") << e.rel;
        EXPECT_EQ(wl::localstore::sha256_file(root / e.rel).value_or(""), e.sha) << e.rel;
    }
    EXPECT_EQ(record->entries.at("c1").rel, path);
}

}  // namespace
