// A pass killed at twenty points (while files are placed, while the record is saved or
// folded, while an upload, a registration, a download or a rename is on the wire) and then
// run again: no file is lost, corrupted or made twice on either side, and the folder, the
// record and the platform agree. The same for a pass with a conflict killed between the
// conflict copy and the download of the platform's version, half-way through a download,
// and while a pending multipart upload is recorded; and a pass killed between following the
// platform's rename of a file and recording it. Each pass runs in a child process of
// its own against the fake platform in this one, so that a kill leaves exactly what a crash
// would.
#include "fakes/real_client.h"
#include "sync/pass_scenario.h"
#include "sync/uploads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace wl;
using namespace wl::sync;
using namespace wl::test;

namespace {

// Set in a child only: where it writes the checkpoints it passes, and where it dies.
int g_trace_fd = -1;
const char* g_kill_point = nullptr;
int g_kill_left = 0;
int child_checkpoint(std::string_view where) {
    if (g_trace_fd >= 0) {
        std::string line(where);
        line += '\n';
        (void)!::write(g_trace_fd, line.data(), line.size());
    }
    if (g_kill_point && where == g_kill_point && --g_kill_left == 0) ::_exit(7);
    return 0;
}

// The store's points worth a kill: a file about to be placed, a record change about to be
// or just made durable, and each step of a fold.
const char* const kPoints[] = {"put:before-rename",      "journal:before-append", "journal:after-append",
                               "fold:start",             "manifest:before-rename", "fold:before-journal-remove"};

struct Kill {
    std::string point;  // a checkpoint, or "" for a kill from outside
    int nth = 1;        // its occurrence in the pass
    // A kill from outside: while this request is held by the platform.
    std::string path{};
    std::string method{};
    // A download held half-way instead: the kill comes once its part file holds the bytes
    // sent before the hold.
    bool half_way = false;
};

constexpr std::size_t kHalfWayBytes = 1000;

std::string describe(const Kill& k) {
    if (!k.point.empty()) return k.point + " #" + std::to_string(k.nth);
    return (k.half_way ? "half-way: " : "on the wire: ") + k.method + " " + k.path;
}

struct PassOutcome {
    int exit = -1;  // 0: the pass succeeded; 7: killed at its checkpoint; -1: killed from outside
    std::uint32_t sent = 0, fetched = 0;
    std::string problems;
};

// A copy of a folder with its files' times, which the record compares with.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& d : fs::recursive_directory_iterator(from)) {
        struct stat st;
        if (!d.is_regular_file() || ::stat(d.path().c_str(), &st) != 0) continue;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, (to / fs::relative(d.path(), from)).c_str(), times, 0);
    }
}

std::string content_of_size(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
    return s;
}

class PassFaults : public DirectPass {
protected:
    // When set, the most downloads a group holds in the passes run here. A group is also
    // placed once its first file has waited a moment, so this bounds from below how many
    // groups a pass places, however fast it runs: a kill at a group's occurrence is reached.
    std::size_t group_files = 0;

    void SetUp() override {
        // Every file of the workspace is fetched.
        ASSERT_NO_FATAL_FAILURE(start([](Config& c) { c.flows["ws:w1"] = localstore::Keep::always; }));
    }

    // Runs a pass in a child. A checkpoint kill ends it there; an outside kill ends it as
    // soon as the platform holds the request it names (the platform then answers a client
    // that is gone, as after a crash).
    PassOutcome pass_in_child(const std::optional<Kill>& kill = std::nullopt, const fs::path& trace = {}) {
        const fs::path result = tmp.path() / "result";
        fs::remove(result);
        const bool outside = kill && kill->point.empty();
        if (outside) {
            server.clear_requests();
            if (kill->half_way)
                server.set_fault(kill->path, {.delay = std::chrono::seconds(30),
                                              .hold_after = kHalfWayBytes,
                                              .times = 1,
                                              .when_method = kill->method});
            else
                server.set_fault(kill->path,
                                 {.delay = std::chrono::milliseconds(400), .times = 1, .when_method = kill->method});
        }
        pid_t pid = ::fork();
        if (pid == 0) child(kill, trace, result);
        PassOutcome out;
        if (outside) {
            auto held = server.wait_for(
                [&](const fakes::RecordedRequest& r) { return r.path == kill->path && r.method == kill->method; },
                std::chrono::seconds(20));
            EXPECT_TRUE(held) << "the pass never sent " << describe(*kill);
            if (held && kill->half_way) {
                EXPECT_TRUE(fakes::eventually([&] {
                    for (const auto& [rel, size] : part_files())
                        if (size == kHalfWayBytes) return true;
                    return false;
                })) << "no part file holds the first bytes of " << describe(*kill);
            }
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (outside) {
            // The held request is answered once its delay ends; the platform's change (a
            // registration made for a client that is gone) must land before the next pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            server.clear_faults();
        }
        if (WIFEXITED(status)) out.exit = WEXITSTATUS(status);
        if (out.exit == 0) {
            std::istringstream in(slurp(result));
            in >> out.sent >> out.fetched;
            in.ignore(1);
            std::getline(in, out.problems, '\0');
        }
        return out;
    }

    [[noreturn]] void child(const std::optional<Kill>& kill, const fs::path& trace, const fs::path& result) {
        if (!trace.empty()) g_trace_fd = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (kill && !kill->point.empty()) {
            g_kill_point = kill->point.c_str();
            g_kill_left = kill->nth;
        }
        localstore::set_checkpoint_hook(child_checkpoint);
        if (group_files > 0) localstore::download_grouping().files = group_files;
        fw::StateRegistry app;
        Sync sync{paths};
        sync.config.ensure_loaded();
        app.manage<localfiles::Local>([this]() -> std::expected<fs::path, std::string> { return root; });
        PassContext ctx = pass_context(sync, app);
        const Config config = sync.config.config.with([](Config& c) { return c; }).value();
        auto r = run_sync_pass(ctx, config);
        if (!r) {
            write(result, "error " + r.error().text);
            ::_exit(1);
        }
        std::string text = std::to_string(r->sent) + " " + std::to_string(r->fetched) + "\n";
        for (const auto& p : r->problems) text += p + "\n";
        write(result, text);
        ::_exit(0);  // no fold on the way out: the next pass opens what a crash would leave
    }

    // Written a minute ago, so that the pass does not leave it waiting as freshly changed.
    void put(const std::string& rel, const std::string& content) {
        write(root / rel, content);
        set_mtime(root / rel, unix_seconds_now() - 60);
    }

    // Both sides agree on k1 to k4; then each side changes: the platform adds r1 to r4,
    // renames k2 and has a new k3; the folder adds n1 to n3, edits k1 and renames k4.
    void set_up_both_sides() {
        api.with([](fakes::FakeSyncModel& m) {
            m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1"});
            for (int i = 1; i <= 4; ++i) {
                const std::string n = std::to_string(i);
                m.files.push_back({.id = "k" + n, .workspace = "w1", .name = "k" + n + ".txt", .content = "k" + n});
            }
        });
        auto first = pass_in_child();
        ASSERT_EQ(first.exit, 0) << slurp(tmp.path() / "result");
        ASSERT_EQ(first.fetched, 4u) << first.problems;
        std::string dir;  // where the workspace's files without a flow lie
        for (const auto& [rel, content] : folder_files())
            if (fs::path(rel).filename() == "k1.txt") dir = fs::path(rel).parent_path().string() + "/";
        ASSERT_FALSE(dir.empty());
        for (int i = 1; i <= 4; ++i)
            ASSERT_EQ(slurp(root / (dir + "k" + std::to_string(i) + ".txt")), "k" + std::to_string(i));

        api.with([&](fakes::FakeSyncModel& m) {
            for (int i = 1; i <= 4; ++i) {
                const std::string n = std::to_string(i);
                m.files.push_back({.id = "r" + n, .workspace = "w1", .name = "r" + n + ".txt", .content = remote(i)});
            }
            for (auto& f : m.files) {
                if (f.id == "k2") f.name = "k2-renamed.txt";
                if (f.id == "k3") {
                    f.content = "k3 v2";
                    f.version = "v2";
                    f.updated_at = "2024-06-01T10:00:00Z";
                }
            }
        });
        for (int i = 1; i <= 3; ++i) put(dir + "n" + std::to_string(i) + ".txt", mine(i));
        put(dir + "k1.txt", "k1 edited");
        fs::rename(root / (dir + "k4.txt"), root / (dir + "k4-local.txt"));
        set_mtime(root / (dir + "k4-local.txt"), unix_seconds_now() - 60);
    }

    // Both sides agree on c1; then both change it (a conflict), the platform adds d1 and the
    // folder a file that is sent in parts. Gives where the workspace's files lie.
    std::string set_up_conflict() {
        api.with([](fakes::FakeSyncModel& m) {
            m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1"});
            m.files.push_back({.id = "c1", .workspace = "w1", .name = "c1.txt", .content = "c1"});
        });
        auto first = pass_in_child();
        EXPECT_EQ(first.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(first.fetched, 1u) << first.problems;
        std::string dir;
        for (const auto& [rel, content] : folder_files())
            if (fs::path(rel).filename() == "c1.txt") dir = fs::path(rel).parent_path().string() + "/";
        EXPECT_FALSE(dir.empty());

        api.with([](fakes::FakeSyncModel& m) {
            m.files[0].content = "c1 theirs";
            m.files[0].version = "v2";
            m.files.push_back({.id = "d1", .workspace = "w1", .name = "d1.txt", .content = theirs_d1()});
        });
        put(dir + "c1.txt", "c1 mine");
        put(dir + "big.bin", big());
        return dir;
    }
    static std::string theirs_d1() { return content_of_size(300'000, 'd'); }
    // Three parts of a multipart upload.
    static const std::string& big() {
        static const std::string content = content_of_size((std::size_t{17} << 20) + 5, 'b');
        return content;
    }
    std::map<std::string, std::string> expected_after_conflict() const {
        return {{"c1.txt", digest("c1 theirs")},
                {"c1 (Test's copy).txt", digest("c1 mine")},
                {"d1.txt", digest(theirs_d1())},
                {"big.bin", digest(big())}};
    }

    // Waits until the platform has heard nothing new for a while: what a killed client had
    // already sent is still being read when its process is gone.
    void settle_requests() const {
        std::size_t seen = server.requests().size();
        for (int quiet = 0, i = 0; quiet < 4 && i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::size_t now = server.requests().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

    // The parts of the multipart upload that went out since the requests were cleared.
    std::vector<std::string> multipart_steps() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (!r.path.starts_with("/storage/mpu/")) continue;
            const std::string op = r.param("mpu");
            out.push_back(op == "part" ? "part " + r.param("n") : op);
        }
        return out;
    }

    // What the pass after a kill during the upload of big() must send to the storage, told by
    // what the killed pass sent and what its record kept. The record is written behind the
    // transfer, a newer state replacing one still waiting, so how far the transfer had got
    // when the kill took a given write depends on the pace of the disk: the killed pass may
    // have sent its completion already, and then nothing goes again. Otherwise the upload
    // resumes under the id recorded: the parts the record does not hold, then the completion.
    struct Resumption {
        std::string upload_id;
        std::vector<std::string> steps;
    };
    Resumption resumption_of_killed_upload() const {
        const auto killed = multipart_steps();
        std::string killed_id;
        for (const auto& r : server.requests())
            if (r.path.starts_with("/storage/mpu/") && r.param("mpu") == "part") killed_id = r.param("uploadId");
        const auto pending = load_pending_uploads(root / ".weftlane");
        const auto it = pending.find(localstore::sha256_hex(big()));
        if (it == pending.end()) {
            ADD_FAILURE() << "the kill took the record of the upload with it";
            return {};
        }
        const Partial& kept = it->second;
        // The record before the killed one, which holds the first part, is intact.
        EXPECT_EQ(kept.upload_id, killed_id);
        EXPECT_TRUE(kept.parts.contains(1));
        for (const auto& [n, etag] : kept.parts)
            EXPECT_NE(std::ranges::find(killed, "part " + std::to_string(n)), killed.end()) << "recorded, never sent: " << n;
        Resumption out{kept.upload_id, {}};
        if (std::ranges::find(killed, "complete") != killed.end()) return out;
        for (std::uint32_t n = 1; n <= 3; ++n)
            if (!kept.parts.contains(n)) out.steps.push_back("part " + std::to_string(n));
        out.steps.push_back("complete");
        return out;
    }

    static std::string remote(int i) { return content_of_size(i == 4 ? 300'000 : 1000 * i, static_cast<char>('a' + i)); }
    static std::string mine(int i) { return content_of_size(i == 3 ? 200'000 : 500 * i, static_cast<char>('A' + i)); }

    // File name -> the start of its content's digest (short, for readable failures).
    static std::string digest(const std::string& content) { return localstore::sha256_hex(content).substr(0, 12); }
    std::map<std::string, std::string> expected() const {
        std::map<std::string, std::string> m{{"k1.txt", digest("k1 edited")}, {"k2-renamed.txt", digest("k2")},
                                             {"k3.txt", digest("k3 v2")}, {"k4-local.txt", digest("k4")}};
        for (int i = 1; i <= 4; ++i) m["r" + std::to_string(i) + ".txt"] = digest(remote(i));
        for (int i = 1; i <= 3; ++i) m["n" + std::to_string(i) + ".txt"] = digest(mine(i));
        return m;
    }

    // Every file of the folder but the store's own, by path.
    std::map<std::string, std::string> folder_files() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".weftlane") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = slurp(it->path());
        }
        return out;
    }

    // Part files anywhere in the folder, the store's own folder included, with their sizes.
    std::map<std::string, std::uintmax_t> part_files() const {
        std::map<std::string, std::uintmax_t> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".weftlane-part") out[fs::relative(it->path(), root).string()] = it->file_size(ec);
        return out;
    }

    // The run after a kill: it ends well, leaves no part file, and the one after it has
    // nothing left to do.
    void expect_recovered(const std::map<std::string, std::string>& want) {
        auto again = pass_in_child();
        ASSERT_EQ(again.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(again.problems, "");
        expect_agreement("after the pass that follows the kill", want);
        for (const auto& [rel, size] : part_files()) ADD_FAILURE() << "left behind: " << rel;
        for (const auto& [rel, content] : folder_files())
            EXPECT_EQ(rel.find("copy)"), std::string::npos) << "a conflict copy: " << rel;
        auto quiet = pass_in_child();
        ASSERT_EQ(quiet.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(quiet.sent + quiet.fetched, 0u) << quiet.problems;
    }

    // The folder, the record and the platform tell the same story, and it is the expected one.
    void expect_agreement(const std::string& where) { expect_agreement(where, expected()); }
    void expect_agreement(const std::string& where, const std::map<std::string, std::string>& want) {
        SCOPED_TRACE(where);
        const auto model = api.model();
        std::map<std::string, std::string> platform;
        std::map<std::string, const fakes::FakeFile*> by_id;
        for (const auto& f : model.files) {
            EXPECT_FALSE(platform.contains(f.name)) << "twice on the platform: " << f.name;
            platform[f.name] = digest(f.content);
            by_id[f.id] = &f;
        }
        EXPECT_EQ(platform, want);

        std::map<std::string, std::string> local;
        for (const auto& [rel, content] : folder_files()) {
            const std::string name = fs::path(rel).filename().string();
            EXPECT_FALSE(local.contains(name)) << "twice in the folder: " << rel;
            local[name] = digest(content);
        }
        EXPECT_EQ(local, want);

        auto record = localstore::read_durable_record(root);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->entries.size(), want.size());
        for (const auto& [id, e] : record->entries) {
            auto f = by_id.find(id);
            ASSERT_NE(f, by_id.end()) << "an entry for no platform file: " << id << " " << e.rel;
            EXPECT_EQ(fs::path(e.rel).filename().string(), f->second->name) << id;
            EXPECT_EQ(e.version, f->second->version) << id;
            EXPECT_EQ(e.sha, localstore::sha256_hex(f->second->content)) << id;
            EXPECT_EQ(localstore::sha256_file(root / e.rel).value_or(""), e.sha) << id;
        }
    }
};

// The kill points of the pass as it runs here: each store point's first occurrence, then
// more spread over the whole pass.
std::vector<Kill> store_kills(const std::string& trace, std::size_t count) {
    std::vector<Kill> all;
    std::map<std::string, int> seen;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const int nth = ++seen[line];
        if (std::ranges::find(kPoints, line) != std::end(kPoints)) all.push_back({line, nth});
    }
    std::vector<Kill> out;
    auto take = [&](const Kill& k) {
        if (out.size() >= count) return;
        for (const auto& o : out)
            if (o.point == k.point && o.nth == k.nth) return;
        out.push_back(k);
    };
    for (const char* p : kPoints)
        for (const auto& k : all)
            if (k.point == p) {
                take(k);
                break;
            }
    for (std::size_t i = 0; out.size() < count && i < count * 4 && !all.empty(); ++i)
        take(all[(i * 7919) % all.size()]);
    return out;
}

}  // namespace

TEST_F(PassFaults, AKilledPassLosesCorruptsAndDuplicatesNothing) {
    set_up_both_sides();
    if (HasFatalFailure()) return;
    // Every kill starts from the same two sides, copied back rather than synced again.
    const fs::path baseline = tmp.path() / "baseline";
    copy_tree(root, baseline);
    const fakes::FakeSyncModel model = api.model();

    // The points a whole pass passes, from one run that is not killed.
    const fs::path trace_file = tmp.path() / "trace";
    auto whole = pass_in_child(std::nullopt, trace_file);
    ASSERT_EQ(whole.exit, 0) << slurp(tmp.path() / "result");
    EXPECT_EQ(whole.problems, "");
    expect_agreement("a pass that is not killed");
    const std::string trace = slurp(trace_file);
    for (const char* p : kPoints) EXPECT_NE(trace.find(p), std::string::npos) << "the pass never reaches " << p;

    std::vector<Kill> kills = store_kills(trace, 16);
    kills.push_back({"", 1, "/storage/put/" + localstore::sha256_hex(mine(1)), "PUT"});
    kills.push_back({"", 1, "/api/files/upload", "PUT"});
    kills.push_back({"", 1, "/api/files/r4", "GET"});
    kills.push_back({"", 1, "/api/sync/file", "POST"});
    ASSERT_EQ(kills.size(), 20u) << trace;

    for (const auto& k : kills) {
        SCOPED_TRACE(describe(k));
        fs::remove_all(root);
        copy_tree(baseline, root);
        api.with([&](fakes::FakeSyncModel& m) { m = model; });

        auto killed = pass_in_child(k);
        EXPECT_NE(killed.exit, 0) << "the pass ended before " << describe(k);
        auto again = pass_in_child();
        ASSERT_EQ(again.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(again.problems, "");
        expect_agreement("after the pass that follows the kill");
        // And nothing is left to do.
        auto quiet = pass_in_child();
        ASSERT_EQ(quiet.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(quiet.sent + quiet.fetched, 0u) << quiet.problems;
        if (HasFailure()) return;  // one kill's story at a time
    }
}

// The platform's rename followed here, the pass killed once the file has its new name and
// before the record has: the next pass, seconds after the file was fetched, takes the file
// under its new name as the renamed entry, neither fetching it again under the old name nor
// sending it as a new file.
TEST_F(PassFaults, APlatformRenameKilledBeforeItIsRecordedIsFollowedOnce) {
    set_up_both_sides();
    if (HasFatalFailure()) return;
    auto killed = pass_in_child(Kill{"rename:file-renamed", 1});
    ASSERT_EQ(killed.exit, 7) << "the pass never renamed a file as the platform did";
    expect_recovered(expected());
}

// A pass with a conflict killed between setting the user's version aside and fetching the
// platform's, half-way through a download whose file is renamed before the next pass, and
// while the record of a pending multipart upload is written. The next pass ends as a pass
// that was never killed: the platform's version at the path, the copy on both sides, no
// part file left behind, nothing twice, and the pending upload resumed, not sent whole.
TEST_F(PassFaults, AKilledConflictDownloadOrPendingUploadEndsAsAPassThatWasNotKilled) {
    const std::string dir = set_up_conflict();
    if (HasFailure()) return;
    const fs::path baseline = tmp.path() / "baseline";
    copy_tree(root, baseline);
    const fakes::FakeSyncModel model = api.model();

    const fs::path trace_file = tmp.path() / "trace";
    auto whole = pass_in_child(std::nullopt, trace_file);
    ASSERT_EQ(whole.exit, 0) << slurp(tmp.path() / "result");
    EXPECT_EQ(whole.problems, "c1.txt: changed here and in Weftlane; both kept (c1 (Test's copy).txt)\n");
    expect_agreement("a pass that is not killed", expected_after_conflict());
    EXPECT_EQ(multipart_steps(), (std::vector<std::string>{"create", "part 1", "part 2", "part 3", "complete"}));
    const std::string trace = slurp(trace_file);
    for (const char* p : {"conflict:copy-kept", "uploads:before-rename"})
        EXPECT_NE(trace.find(p), std::string::npos) << "the pass never reaches " << p;

    struct Case {
        Kill kill;
        bool rename_d1 = false;       // the platform renames the file whose download was cut
        bool resumes_upload = false;  // the multipart upload was pending at the kill
    };
    const Case cases[] = {
        {{"conflict:copy-kept", 1}},
        {{"", 1, "/api/files/c1", "GET"}},
        {{"", 1, "/api/files/d1", "GET", true}, true},
        // The third record of the upload: the one after its second part, or a later state
        // that took its place while the record before it was still being written.
        {{"uploads:before-rename", 3}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.kill));
        fs::remove_all(root);
        copy_tree(baseline, root);
        api.with([&](fakes::FakeSyncModel& m) { m = model; });

        server.clear_requests();
        auto killed = pass_in_child(c.kill);
        EXPECT_NE(killed.exit, 0) << "the pass ended before " << describe(c.kill);
        auto want = expected_after_conflict();
        if (c.rename_d1) {
            api.with([](fakes::FakeSyncModel& m) { std::ranges::find(m.files, "d1", &fakes::FakeFile::id)->name = "d1-renamed.txt"; });
            want["d1-renamed.txt"] = want["d1.txt"];
            want.erase("d1.txt");
        }
        // A part the killed pass had sent whole before its record was written still reaches
        // the platform after the pass is gone; it belongs to the killed pass, not the next.
        settle_requests();
        const Resumption resumed = c.resumes_upload ? resumption_of_killed_upload() : Resumption{};
        server.clear_requests();
        auto again = pass_in_child();
        ASSERT_EQ(again.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(again.problems, "");
        expect_agreement("after the pass that follows the kill", want);
        EXPECT_EQ(slurp(root / (dir + "c1.txt")), "c1 theirs");
        EXPECT_EQ(slurp(root / (dir + "c1 (Test's copy).txt")), "c1 mine");
        for (const auto& [rel, size] : part_files()) ADD_FAILURE() << "left behind: " << rel;
        // No part goes again that the record held as done, no completion twice, and the
        // upload resumed, not made anew; its record is gone once the file is on the platform.
        if (c.resumes_upload) {
            EXPECT_EQ(multipart_steps(), resumed.steps);
            for (const auto& r : server.requests()) {
                if (r.path.starts_with("/storage/mpu/")) {
                    EXPECT_EQ(r.param("uploadId"), resumed.upload_id) << r.query;
                }
            }
            EXPECT_EQ(write_pending_uploads(load_pending_uploads(root / ".weftlane")), "{}");
        }

        auto quiet = pass_in_child();
        ASSERT_EQ(quiet.exit, 0) << slurp(tmp.path() / "result");
        EXPECT_EQ(quiet.sent + quiet.fetched, 0u) << quiet.problems;
        if (HasFailure()) return;
    }
}

namespace {

// The few hundred small files of a first sync: distinct contents of 1 to 4 KiB.
std::string first_sync_content(int i) { return "f" + std::to_string(i) + content_of_size(1024 + (i * 397) % 3072, 'a'); }
std::string new_local_content(int i) { return "n" + std::to_string(i) + content_of_size(1024 + (i * 211) % 3072, 'A'); }
std::string numbered(const char* stem, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03d.txt", stem, i);
    return name;
}

}  // namespace

class FirstSyncFaults : public PassFaults {
protected:
    void SetUp() override {
        PassFaults::SetUp();
        group_files = 50;
    }

    // Runs a pass in a child and kills it (SIGKILL) once the platform has seen `count`
    // requests of `method` on a path that starts with `prefix`: somewhere inside a batch,
    // wherever the pass happens to be.
    void kill_after(const std::string& method, const std::string& prefix, std::size_t count) {
        const fs::path result = tmp.path() / "result";
        fs::remove(result);
        pid_t pid = ::fork();
        if (pid == 0) child(std::nullopt, {}, result);
        const bool reached = fakes::eventually([&] { return seen(method, prefix) >= count; }, std::chrono::seconds(30));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(reached) << "the pass sent only " << seen(method, prefix) << " of " << method << " " << prefix;
        EXPECT_TRUE(WIFSIGNALED(status)) << "the pass ended before the kill";
        // A request the platform was still answering lands before the next pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::size_t seen(const std::string& method, const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.method == method && r.path.starts_with(prefix)) ++n;
        return n;
    }

    // How often each content was registered as a new file, and stored, since the requests
    // were last cleared.
    std::map<std::string, int> registrations() const {
        std::map<std::string, int> out;
        for (const auto& r : server.requests()) {
            if (r.method != "PUT" || r.path != "/api/files/upload") continue;
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.is_object() && !body.contains("entry_id")) ++out[body.value("sha256", "")];
        }
        return out;
    }
    // Whole contents only: a PUT cut short by the kill is sent again, and that is no
    // second upload.
    std::map<std::string, int> stored() const {
        std::map<std::string, int> out;
        for (const auto& r : server.requests())
            if (r.method == "PUT" && r.path.starts_with("/storage/put/") && r.body_sha256 == r.path.substr(13))
                ++out[r.path.substr(13)];
        return out;
    }

};

// A first sync of 300 files killed anywhere (inside a group of downloads being written,
// placed or recorded, between a group's renames and its record, or at the platform's pace)
// and run again: every file once, in its place and with the platform's bytes, recorded
// once, nothing sent to the platform, no copy of anything. With groups of at most 50, the
// pass places at least six, whatever its pace.
TEST_F(FirstSyncFaults, AFirstSyncKilledAnywhereEndsWithEveryFileOnce) {
    constexpr int kFiles = 300;
    std::map<std::string, std::string> want;
    api.with([&](fakes::FakeSyncModel& m) {
        m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1"});
        for (int i = 1; i <= kFiles; ++i) {
            m.files.push_back({.id = "f" + std::to_string(i), .workspace = "w1", .name = numbered("f", i),
                               .content = first_sync_content(i)});
            want[numbered("f", i)] = digest(first_sync_content(i));
        }
    });
    const fakes::FakeSyncModel model = api.model();
    const Kill kills[] = {
        {"put:before-rename", 1},      {"put:before-rename", 150},   {"put:group-placed", 1},
        {"put:group-placed", 3},       {"journal:after-append", 2},  {"fold:before-journal-remove", 1},
        // Killed from outside while the platform holds one download, wherever the pass's
        // groups then stand.
        {"", 1, "/api/files/f40", "GET"},      {"", 1, "/api/files/f170", "GET"}, {"", 1, "/api/files/f290", "GET"},
    };
    for (const auto& k : kills) {
        SCOPED_TRACE(describe(k));
        fs::remove_all(root);
        api.with([&](fakes::FakeSyncModel& m) { m = model; });
        server.clear_requests();
        auto killed = pass_in_child(k);
        EXPECT_NE(killed.exit, 0) << "the pass ended before " << describe(k);
        expect_recovered(want);
        EXPECT_TRUE(registrations().empty()) << "a first sync of the platform's files sent something";
        if (HasFailure()) return;
    }
}

// 150 new files of the folder sent, the pass killed between their uploads, registrations and
// records, and run again: each content reaches the platform once, as one file, and is
// recorded once.
TEST_F(FirstSyncFaults, AnUploadPhaseKilledAnywhereSendsNothingTwice) {
    constexpr int kFiles = 150;
    api.with([](fakes::FakeSyncModel& m) {
        m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1"});
        m.files.push_back({.id = "s1", .workspace = "w1", .name = "seed.txt", .content = "seed"});
    });
    auto first = pass_in_child();
    ASSERT_EQ(first.exit, 0) << slurp(tmp.path() / "result");
    std::string dir;
    for (const auto& [rel, content] : folder_files())
        if (fs::path(rel).filename() == "seed.txt") dir = fs::path(rel).parent_path().string() + "/";
    ASSERT_FALSE(dir.empty());
    std::map<std::string, std::string> want{{"seed.txt", digest("seed")}};
    for (int i = 1; i <= kFiles; ++i) {
        put(dir + numbered("n", i), new_local_content(i));
        want[numbered("n", i)] = digest(new_local_content(i));
    }
    const fs::path baseline = tmp.path() / "baseline";
    copy_tree(root, baseline);
    const fakes::FakeSyncModel model = api.model();
    const Kill kills[] = {
        {"journal:after-append", 30},
        {"fold:start", 1},
        {"", 20, "/api/files/upload", "PUT"},
        {"", 100, "/storage/put/", "PUT"},
    };
    for (const auto& k : kills) {
        SCOPED_TRACE(describe(k) + " #" + std::to_string(k.nth));
        fs::remove_all(root);
        copy_tree(baseline, root);
        api.with([&](fakes::FakeSyncModel& m) { m = model; });
        server.clear_requests();
        if (k.point.empty()) {
            kill_after(k.method, k.path, static_cast<std::size_t>(k.nth));
        } else {
            auto killed = pass_in_child(k);
            EXPECT_EQ(killed.exit, 7) << "the pass never reached " << describe(k);
        }
        expect_recovered(want);
        for (const auto& [sha, n] : registrations()) EXPECT_EQ(n, 1) << "registered " << n << " times: " << sha;
        for (const auto& [sha, n] : stored()) EXPECT_EQ(n, 1) << "stored " << n << " times: " << sha;
        EXPECT_EQ(registrations().size(), static_cast<std::size_t>(kFiles));
        if (HasFailure()) return;
    }
}
