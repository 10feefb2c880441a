// A process killed in the middle of a put or of a record save must leave the old file
// whole and a record that still parses.
#include "localstore/put.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace wl::localstore;
using namespace wl::test;

namespace {

const char* g_stop_at = nullptr;
int g_ready_fd = -1;

// Tells the parent where the child stands, then waits to be killed.
int stop_here(std::string_view where) {
    if (where != g_stop_at) return 0;
    char c = 1;
    (void)!::write(g_ready_fd, &c, 1);
    for (;;) ::pause();
}

Meta meta_for(const char* id) {
    Meta m;
    m.id = id;
    m.name = "c.txt";
    m.workspace = "A";
    m.flow = "B";
    m.version = "v2";
    return m;
}

// Runs a put of `m` in a child that is killed at `point`.
void kill_during_put(const fs::path& root, const Meta& m, const std::string& content, const char* point) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        g_stop_at = point;
        g_ready_fd = fds[1];
        set_checkpoint_hook(stop_here);
        auto s = open_store(root);
        if (s) (void)put_file(*s, m, content, "u");
        ::_exit(3);  // the hook was never reached
    }
    ::close(fds[1]);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "child did not reach " << point;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
}

void kill_during_put(const fs::path& root, const char* id, const char* point) {
    kill_during_put(root, meta_for(id), std::string(1 << 20, 'n'), point);
}

struct SeededCrash {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    std::string record;
    SeededCrash() {
        auto s = open_store(root).value();
        synced_file(s, "f", "A/B/c.txt", "old content");
        EXPECT_TRUE(save_manifest(s));
        EXPECT_TRUE(flush_record(s));
        record = slurp(manifest_path(root));
    }
};

}  // namespace

TEST(Crash, KilledBeforeThePartFileIsMovedIntoPlace) {
    SeededCrash sd;
    kill_during_put(sd.root, "f", "put:before-rename");
    EXPECT_EQ(slurp(sd.root / "A/B/c.txt"), "old content");
    EXPECT_EQ(slurp(manifest_path(sd.root)), sd.record);
    // The next put reuses the leftover part file and succeeds.
    auto s = open_store(sd.root).value();
    auto r = put_file(s, meta_for("f"), "new content", "u");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(sd.root / "A/B/c.txt"), "new content");
    EXPECT_EQ(names_in(sd.root / "A/B"), std::vector<std::string>{"c.txt"});
}

TEST(Crash, KilledWhileTheRecordIsSaved) {
    SeededCrash sd;
    kill_during_put(sd.root, "g", "journal:before-append");
    EXPECT_EQ(slurp(sd.root / "A/B/c.txt"), "old content");
    auto m = read_manifest(slurp(manifest_path(sd.root)));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(slurp(manifest_path(sd.root)), sd.record);
    auto s = open_store(sd.root);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->manifest.entries.contains("f"));
}

TEST(Crash, KilledAfterADownloadIsPlacedBeforeItIsRecorded) {
    SeededCrash sd;
    const std::string content(1 << 20, 'd');
    Meta m = meta_for("g");
    m.name = "d.txt";
    m.sha = sha256_hex(content);
    kill_during_put(sd.root, m, content, "journal:before-append");
    EXPECT_EQ(slurp(sd.root / "A/B/d.txt"), content);
    auto s = open_store(sd.root).value();
    EXPECT_FALSE(s.manifest.entries.contains("g"));
    // Fetched again, it takes its own file over instead of landing beside it as "d (2).txt".
    auto r = put_file(s, m, content, "u");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (sd.root / "A/B/d.txt").string());
    EXPECT_EQ(names_in(sd.root / "A/B"), (std::vector<std::string>{"c.txt", "d.txt"}));
    EXPECT_EQ(s.manifest.entries.at("g").rel, "A/B/d.txt");
    // A file of other content in the place is the user's own: the download goes beside it.
    write(sd.root / "A/B/e.txt", "mine");
    m.id = "h";
    m.name = "e.txt";
    m.sha = sha256_hex("theirs");
    auto beside = put_file(s, m, "theirs", "u");
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_EQ(*beside, (sd.root / "A/B/e (2).txt").string());
    EXPECT_EQ(slurp(sd.root / "A/B/e.txt"), "mine");
}
