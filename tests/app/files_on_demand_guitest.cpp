// Files on demand in the real program, as other programs meet it: with files on demand on, the
// client mounts its filter over the synchronised folder, and the platform's files kept online
// only show there with their sizes but take no space until something reads them. What is
// written through the folder reaches the platform, and is never lost to the platform's bytes.
// Programs (cat, cmp, cp, a shell's redirection, an editor's save by rename) are run as an
// ordinary user's processes, without root's override of file permissions; page commands come
// from a platform page, the switch from the client's own sync settings.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/real_client_desktop.h"
#include "fakes/child_process.h"
#include "fakes/page_driver.h"
#include "fakes/recorder_handler.h"
#include "platform/cloud_files_fixture.h"
#include "platform/cloud_files_xattr.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <expected>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::eventually;
using nlohmann::json;
using wl::test::read_file;

namespace {

// The state dot's colours (ok in each palette, syncing, offline, warning): the dot shows once
// the sync page has read the status, and so has shown the files-on-demand box as well.
constexpr std::uint32_t kDotColours[] = {0x15803D, 0x4ADE80, 0x2563EB, 0x9CA3AF, 0xD97706};
constexpr long kDotPixels = 50;

struct PlatformFile {
    std::string id;
    std::string name;
    std::string content;
};

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A program run as an ordinary user's, killed if it has not ended within a minute: a filter
// that never answers must fail the test, not hang it.
fakes::ProgramRun run_as_user(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", "60"});
    return fakes::run_program(wl::test::as_user(std::move(argv)));
}

std::string describe(const fakes::ProgramRun& run) {
    return "exit " + std::to_string(run.exit_code) + ", stderr: " + run.err;
}

int filters_listed_at(const fs::path& folder) { return platform::cf::detail::filters_listed_at(folder); }

using wl::test::unmount_helpers_of;

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class FilesOnDemand : public fakes::RealClientDesktop {
protected:
    void SetUp() override {
        if (!wl::test::have_fuse()) GTEST_SKIP() << "/dev/fuse is not usable here: the filter cannot be mounted";
        ASSERT_NO_FATAL_FAILURE(start_desktop());
        page = std::make_unique<fakes::PageDriver>(server);
        ASSERT_TRUE(server.start());
        // The tests of this file share one HOME: each has folders of its own.
        const fs::path base = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        appdata = base / "appdata";
        root = base / "Weftlane";
        outside = base / "outside";
        fs::create_directories(appdata / "com.weftlane.desktop");
        fs::create_directories(outside);
        record = fakes::install_recorder_handler({"text/plain"});
        fs::remove(record);
    }

    void TearDown() override {
        quit_from_tray();
        // A filter the test left stale would make the test's folder unremovable.
        for (int i = 0; i < 4 && filters_listed_at(root) > 0; ++i) ::umount2(root.c_str(), MNT_DETACH);
    }

    // The platform's workspace (with the storage folder that uploads go to) with one flow,
    // "Plans", which the client keeps online only.
    void put_on_platform(const std::vector<PlatformFile>& files) {
        api.with([&](fakes::FakeSyncModel& m) {
            m.workspaces = {{.id = "w1", .name = "Team", .folder = "d1", .flows = {{.id = "f1", .name = "Plans"}}}};
            for (const auto& f : files)
                m.files.push_back({.id = f.id, .workspace = "w1", .name = f.name, .content = f.content, .flows = {"f1"}});
        });
    }

    // Where the pass puts the flow's files, as other programs see them.
    fs::path flow_folder() const { return root / "Team" / "Plans"; }
    fs::path file(const std::string& name) const { return flow_folder() / name; }

    // A client started with the key that the platform's pages hand over and files on demand
    // on, its main window on the driving page and its tray icon registered.
    void start() {
        if (!fs::exists(sync_json())) write_sync_json(fakes::on_demand_sync_config(api, root));
        ASSERT_NO_FATAL_FAILURE(start_client({"--open", "main"}));
        ASSERT_TRUE(page->wait_ready(60s)) << client->output_text();
    }

    // Until the filter is mounted over the folder and shows every file as a placeholder of
    // the platform file's size, none of them downloaded.
    void wait_online_only(const std::vector<PlatformFile>& files) {
        const bool shown = eventually(
            [&] {
                if (filters_listed_at(root) == 0) return false;
                for (const auto& f : files) {
                    struct stat st {};
                    if (::stat(file(f.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                        static_cast<std::size_t>(st.st_size) != f.content.size())
                        return false;
                }
                return true;
            },
            60s);
        ASSERT_TRUE(shown) << "mounted " << filters_listed_at(root) << " time(s); the folder holds:\n"
                           << run_as_user({"find", root.string()}).out << client->output_text();
        for (const auto& f : files) {
            struct stat st {};
            ASSERT_EQ(::stat(file(f.name).c_str(), &st), 0);
            // The mode a program sees is the file's own, not the closed mode of its real file.
            EXPECT_NE(st.st_mode & 0777, 0u) << f.name;
            EXPECT_EQ(downloads_of(f.id), 0) << f.name << " was downloaded before anything read it";
        }
        auto status = lf_status(files);
        ASSERT_TRUE(status) << status.error();
        for (const auto& f : files) EXPECT_EQ(status->at(f.id), false) << f.name << " is not online only";
    }

    // How often the client has downloaded the platform file.
    int downloads_of(const std::string& id) const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.method == "GET" && r.path == "/api/files/" + id;
        return n;
    }
    int cycles_begun() const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.method == "GET" && r.path == "/api/sync/state";
        return n;
    }

    // The page's call, or the reason it gave no answer.
    std::expected<fakes::PageReply, std::string> call(const std::string& cmd, const json& args = json::object()) {
        auto reply = page->call(cmd, args);
        if (!reply) return std::unexpected(cmd + ": no answer from the page");
        if (reply->error) return std::unexpected(cmd + ": " + *reply->error);
        return *reply;
    }

    // lf_status's "local" of each file, by id.
    std::expected<std::map<std::string, bool>, std::string> lf_status(const std::vector<PlatformFile>& files) {
        json ids = json::array();
        for (const auto& f : files) ids.push_back(f.id);
        auto reply = call("lf_status", {{"ids", ids}});
        if (!reply) return std::unexpected(reply.error());
        std::map<std::string, bool> local;
        if (!reply->value.is_array()) return std::unexpected("lf_status: " + reply->value.dump());
        for (const auto& row : reply->value) local[row.value("id", "")] = row.value("local", false);
        if (local.size() != files.size()) return std::unexpected("lf_status: " + reply->value.dump());
        return local;
    }

    // Whether lf_status says that every one of the files is here: from the moment a read
    // filled it, not only once a later pass has seen it.
    ::testing::AssertionResult all_local(const std::vector<PlatformFile>& files) {
        auto status = lf_status(files);
        if (!status) return ::testing::AssertionFailure() << status.error();
        std::string missing;
        for (const auto& [id, here] : *status)
            if (!here) missing += id + " ";
        if (!missing.empty()) return ::testing::AssertionFailure() << "not local: " << missing;
        return ::testing::AssertionSuccess();
    }

    // Kicks a cycle as the sync page's "Sync now" does and waits until it has ended.
    ::testing::AssertionResult run_cycle() {
        const int before = cycles_begun();
        if (auto kicked = call("sync_now"); !kicked) return ::testing::AssertionFailure() << kicked.error();
        if (!eventually([&] { return cycles_begun() > before; }, 60s))
            return ::testing::AssertionFailure() << "no cycle began\n" << client->output_text();
        json status;
        const bool ended = eventually(
            [&] {
                auto info = call("sync_info");
                if (!info) return false;
                status = info->value.value("status", json::object());
                return status.value("state", "") == "idle";
            },
            60s);
        if (!ended) return ::testing::AssertionFailure() << "the cycle did not end well: " << status.dump();
        return ::testing::AssertionSuccess();
    }

    // What the sync status says went wrong last, for a failure's message.
    std::string sync_problem() {
        auto info = call("sync_info");
        if (!info) return info.error();
        return info->value.value("status", json::object()).value("last_error", json()).dump();
    }

    std::string platform_content(const std::string& id) const {
        for (const auto& f : api.model().files)
            if (f.id == id) return f.content;
        return "(no file " + id + ")";
    }

    bool on_demand_in_config() const {
        auto j = json::parse(read_file(sync_json()), nullptr, false);
        return j.is_object() && j.value("on_demand", false);
    }

    // The sync settings opened from the tray, their files-on-demand box ticked off from the
    // keyboard (Shift+Tab from the page's end: "Done", "Sync now", the sign-in box, then it).
    void switch_on_demand_off_in_the_settings() {
        ASSERT_TRUE(host->click_label(item, "Folder sync settings\u2026"));
        std::optional<fakes::WindowPlace> w;
        ASSERT_TRUE(eventually([&] { return (w = fakes::window_place(x.name(), client->pid(), kSyncTitle)).has_value(); }))
            << client->output_text();
        ASSERT_TRUE(eventually([&] {
            long n = 0;
            for (auto c : kDotColours) n += fakes::count_screen_pixels(x.name(), c);
            return n >= kDotPixels;
        })) << "the settings never showed the status";
        // The keys go to the window under the pointer.
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", std::to_string(w->x + w->width / 2),
                                                    std::to_string(w->y + 60)}));
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"key", "--delay", "100", "shift+Tab", "shift+Tab", "shift+Tab",
                                                    "shift+Tab", "space"}));
        fakes::keep_screenshot(x.name(), "files-on-demand-switched-off");
    }

    fakes::FakeSyncApi api{server};
    std::unique_ptr<fakes::PageDriver> page;
    fs::path root, outside, record;
};

std::string binary_table() {
    std::string s;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b ^ round);
    return s + std::string(3, '\0') + "end";
}

// Large enough that cp looks for holes, with a run of zeros inside that a copy must keep.
std::string picture_bytes() {
    std::string s;
    for (std::size_t i = 0; i < 300 * 1024; ++i) s += static_cast<char>((i * 7 + i / 4096) % 251 + 1);
    std::fill(s.begin() + 100 * 1024, s.begin() + 164 * 1024, '\0');
    return s;
}

TEST_F(FilesOnDemand, OtherProgramsAndThePagesGetThePlatformsBytesOfAnOnlineOnlyFile) {
    const std::vector<PlatformFile> files = {
        {"t-cat", "Notes.txt", "notes for the meeting\n"},
        {"t-cmp", "Table.bin", binary_table()},
        {"t-cp", "Photo.raw", picture_bytes()},
        {"t-read", "Letter.txt", "dear reader,\nthe letter\n"},
        {"t-open", "Plan.txt", "the plan\n"},
        {"t-fail", "Broken.txt", "served once the platform answers\n"},
    };
    put_on_platform(files);
    server.set_fault("/api/files/t-fail", {.status = 500});
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_online_only(files));

    // Each program reads the file's first bytes itself, the way it reads any file.
    const fs::path expected_table = outside / "table.expected", copy = outside / "photo.copy";
    write_bytes(expected_table, files[1].content);
    struct Case {
        const PlatformFile& f;
        std::vector<std::string> argv;
        std::string out;  // what it prints
        fs::path written;  // what it writes, compared with the file's content
    };
    const Case cases[] = {
        {files[0], {"cat", file(files[0].name).string()}, files[0].content, {}},
        {files[1], {"cmp", file(files[1].name).string(), expected_table.string()}, "", {}},
        {files[2], {"cp", file(files[2].name).string(), copy.string()}, "", copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        auto run = run_as_user(c.argv);
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_TRUE(run.out == c.out) << run.out.size() << " bytes printed, " << c.out.size() << " expected";
        if (!c.written.empty()) {
            EXPECT_TRUE(read_file(c.written) == c.f.content) << "the copy differs";
        }
        // Read again, the file is served from its content here.
        auto again = run_as_user({"cat", file(c.f.name).string()});
        EXPECT_TRUE(again.exit_code == 0 && again.out == c.f.content) << describe(again);
        EXPECT_EQ(downloads_of(c.f.id), 1);
    }
    EXPECT_TRUE(all_local({files[0], files[1], files[2]}));

    // The pages' own reads fill the file first and give its real bytes.
    auto read = call("lf_read", {{"id", files[3].id}});
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->bytes) << read->value.dump();
    EXPECT_EQ(*read->bytes, files[3].content);

    auto opened = call("lf_open", {{"id", files[4].id}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->value, nullptr);
    // The desktop's handler gets the path other programs know, and finds the content there.
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && !read_file(record).empty(); })) << client->output_text();
    EXPECT_EQ(json::parse(read_file(record)), json::array({file(files[4].name).string()}));
    auto shown = run_as_user({"cat", file(files[4].name).string()});
    EXPECT_TRUE(shown.exit_code == 0 && shown.out == files[4].content) << describe(shown);

    EXPECT_TRUE(all_local({files[3], files[4]}));

    // A download that fails fails the read; the file stays online only, not a file of zeros,
    // and the next read downloads it.
    const fs::path broken = file(files[5].name);
    auto failed = run_as_user({"cat", broken.string()});
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_TRUE(failed.out.empty()) << failed.out.size() << " bytes printed";
    EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << describe(failed);
    server.clear_fault("/api/files/t-fail");
    auto retried = run_as_user({"cat", broken.string()});
    EXPECT_TRUE(retried.exit_code == 0 && retried.out == files[5].content) << describe(retried);

    // Each file that was read came down once, however often and by whom it was read.
    for (const auto& f : files) {
        if (f.id == "t-fail") continue;
        EXPECT_EQ(downloads_of(f.id), 1) << f.name;
    }
}

TEST_F(FilesOnDemand, EditsOfOnlineOnlyFilesAreSentAndKeptAlsoWhenFilesOnDemandGoesOff) {
    const std::vector<PlatformFile> files = {
        {"e-write", "Draft.txt", "the platform's draft\n"},
        {"e-save", "Report.txt", "the platform's report, which is longer than the edit\n"},
        {"e-both", "Budget.txt", "the platform's budget\n"},
    };
    const std::string theirs = "their budget, changed meanwhile\n";
    put_on_platform(files);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_online_only(files));

    struct Edit {
        const PlatformFile& f;
        bool by_rename;  // an editor's save: a temporary file beside it, renamed over it
        bool changed_on_platform_too;
        std::string content;
    };
    const Edit edits[] = {
        {files[0], false, false, "my edit\n"},
        {files[1], true, false, "saved by the editor\n"},
        {files[2], false, true, "my budget\n"},
    };
    // A shell's redirection opens the file for writing with truncation: nothing of the
    // platform's bytes is needed.
    const char* write_to = "printf '%s' \"$2\" > \"$1\"";
    for (const auto& e : edits) {
        SCOPED_TRACE(e.f.name);
        const fs::path target = file(e.f.name);
        const fs::path written = e.by_rename ? target.parent_path() / ("." + e.f.name + ".new") : target;
        auto write = run_as_user({"sh", "-c", write_to, "sh", written.string(), e.content});
        ASSERT_EQ(write.exit_code, 0) << describe(write);
        if (e.by_rename) {
            auto rename = run_as_user({"mv", written.string(), target.string()});
            ASSERT_EQ(rename.exit_code, 0) << describe(rename);
        }
        auto cat = run_as_user({"cat", target.string()});
        EXPECT_TRUE(cat.exit_code == 0 && cat.out == e.content) << describe(cat) << " content: " << cat.out;
        if (e.changed_on_platform_too) {
            api.with([&](fakes::FakeSyncModel& m) {
                for (auto& f : m.files) {
                    if (f.id != e.f.id) continue;
                    f.version = "v7";
                    f.content = theirs;
                    f.updated_at = "2024-06-01T10:00:00Z";
                }
            });
        }
    }

    // The files of the flow's folder that hold exactly `content`, by name.
    auto names_holding = [&](const std::string& content) {
        std::vector<std::string> names;
        auto listing = run_as_user({"ls", "-A", flow_folder().string()});
        std::istringstream lines(listing.out);
        for (std::string name; std::getline(lines, name);)
            if (run_as_user({"cat", file(name).string()}).out == content) names.push_back(name);
        return names;
    };
    // Where each edit stands: sent as the file's new version, or, where the platform changed
    // the file too, kept beside it as a copy of its own that is sent as a new file.
    auto edit_sent = [&](const Edit& e) {
        if (!e.changed_on_platform_too) return platform_content(e.f.id) == e.content;
        const auto model = api.model();
        return std::ranges::any_of(model.files, [&](const fakes::FakeFile& f) { return f.content == e.content; });
    };
    auto edits_in_place = [&](const char* when) {
        for (const auto& e : edits) {
            SCOPED_TRACE(e.f.name + " " + when);
            const auto holding = names_holding(e.content);
            if (!e.changed_on_platform_too) {
                EXPECT_EQ(holding, std::vector<std::string>{e.f.name});
                continue;
            }
            ASSERT_EQ(holding.size(), 1u) << "the edit is not kept once";
            EXPECT_NE(holding[0], e.f.name);
            auto cat = run_as_user({"cat", file(e.f.name).string()});
            EXPECT_EQ(cat.out, theirs) << describe(cat);
        }
    };

    // Each edit reaches the platform within two cycles (a file changed moments ago waits for
    // the next one); a copy kept beside a file is a new file of the folder, sent in a cycle
    // after it was made.
    for (int cycle = 0; cycle < 2 && !(edit_sent(edits[0]) && edit_sent(edits[1])); ++cycle) ASSERT_TRUE(run_cycle());
    for (int cycle = 0; cycle < 2 && !edit_sent(edits[2]); ++cycle) ASSERT_TRUE(run_cycle());
    for (const auto& e : edits) EXPECT_TRUE(edit_sent(e)) << e.f.name << " was not sent: " << platform_content(e.f.id);
    EXPECT_EQ(platform_content(files[2].id), theirs);

    // Later cycles neither bring the platform's old bytes back nor send an edit twice.
    ASSERT_TRUE(run_cycle());
    edits_in_place("a cycle after it was sent");
    EXPECT_EQ(api.model().files.size(), files.size() + 1) << "files other than the one copy were sent";
    for (const auto& e : {edits[0], edits[1]}) EXPECT_EQ(downloads_of(e.f.id), 0) << e.f.name << " was downloaded";

    ASSERT_NO_FATAL_FAILURE(switch_on_demand_off_in_the_settings());
    EXPECT_TRUE(eventually([&] { return !on_demand_in_config() && filters_listed_at(root) == 0; }, 60s))
        << "files on demand still on: config " << on_demand_in_config() << ", mounted " << filters_listed_at(root)
        << "\n" << client->output_text();
    edits_in_place("with files on demand off");
    for (const auto& e : edits) EXPECT_TRUE(edit_sent(e)) << e.f.name;
}

TEST_F(FilesOnDemand, AStaleFilterGoesAtTheNextStartAndAStoppedClientsPlaceholdersStayClosed) {
    const std::vector<PlatformFile> files = {
        {"s-read", "Notes.txt", "read before the crash\n"},
        {"s-later", "Later.txt", "read after the restart\n"},
        {"s-never", "Spare.txt", "never read\n"},
    };
    put_on_platform(files);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_online_only(files));
    const auto read = run_as_user({"cat", file("Notes.txt").string()});
    ASSERT_TRUE(read.exit_code == 0 && read.out == files[0].content) << describe(read);

    // The helper that would take the filter away goes first, then the client, as a crash of
    // both leaves them.
    const auto helpers = unmount_helpers_of(root);
    ASSERT_FALSE(helpers.empty()) << "no unmount helper names " << root;
    for (pid_t pid : helpers) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return std::all_of(helpers.begin(), helpers.end(), process_gone); }));
    ::kill(client->pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !client->running(); }));
    auto stale = run_as_user({"stat", root.string()});
    EXPECT_NE(stale.exit_code, 0);
    EXPECT_NE(stale.err.find("Transport endpoint is not connected"), std::string::npos) << describe(stale);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return run_as_user({"stat", root.string()}).exit_code == 0; }, 30s))
        << describe(run_as_user({"stat", root.string()})) << "sync status: " << sync_problem() << "\n"
        << client->output_text();
    ASSERT_TRUE(eventually([&] { return filters_listed_at(root) == 1; }, 60s))
        << "mounted " << filters_listed_at(root) << " time(s)\n" << client->output_text();
    for (const auto& f : {files[0], files[1]}) {
        auto cat = run_as_user({"cat", file(f.name).string()});
        EXPECT_TRUE(cat.exit_code == 0 && cat.out == f.content) << f.name << ": " << describe(cat);
    }

    ASSERT_TRUE(host->click_label(item, "Quit Weftlane"));
    ASSERT_TRUE(eventually([&] { return !client->running(); })) << client->output_text();
    const int status = client->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(filters_listed_at(root), 0);

    // Without the client, a placeholder's real file is closed rather than read as zeros; the
    // files that were read hold their content.
    auto closed = run_as_user({"cat", file("Spare.txt").string()});
    EXPECT_NE(closed.exit_code, 0);
    EXPECT_TRUE(closed.out.empty()) << closed.out.size() << " bytes printed";
    EXPECT_NE(closed.err.find("Permission denied"), std::string::npos) << describe(closed);
    for (const auto& f : {files[0], files[1]}) {
        auto cat = run_as_user({"cat", file(f.name).string()});
        EXPECT_TRUE(cat.exit_code == 0 && cat.out == f.content) << f.name << ": " << describe(cat);
    }
}

}  // namespace
