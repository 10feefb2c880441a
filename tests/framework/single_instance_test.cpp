/*
 * Checks that of several starts with one id a single process becomes primary and the others hand
 * it their arguments and folder. Some tests spawn a probe program that logs JSON lines to a file,
 * which the test reads back to learn who was primary and what arrived. Others hold the primary in
 * this process, where launches are delivered through the default main context and the test has to
 * pump it. Ids carry this process's pid, and each spawning test has its own folder.
 */
#include "framework/main_thread.h"
#include "framework/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Falls back to the system's temporary folder when WL_TEST_ROOT is not set.
fs::path test_root() {
    const char* r = std::getenv("WL_TEST_ROOT");
    return r ? fs::path(r) : fs::temp_directory_path();
}

fs::path probe_path() {
    const char* bin = std::getenv("WL_FAKES_BIN");
    return fs::path(bin ? bin : ".") / "wl-instance-probe";
}

// Starts the probe with an argument vector (no shell) in `cwd`, with the probe's settings
// added to this process's environment.
pid_t spawn_probe(const std::vector<std::string>& args, const fs::path& cwd,
                  const std::map<std::string, std::string>& vars) {
    // An inherited variable that is also in `vars` is left out, so each of those names occurs once
    // in the child's environment and the probe's value is the one it sees.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!vars.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<std::string> argv_s = {probe_path().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the characters inside argv_s and env. Both vectors must be complete
    // before the loops start and stay unchanged until posix_spawn returns, since growing them
    // would move the strings. Each array ends with a null pointer, as exec requires.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Changes the folder in the child only; this process and its other children keep theirs.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, so any value but 0 means there is no child to
    // wait for.
    return rc == 0 ? pid : -1;
}

// Reaps the child and folds both ways of ending into one number, as a shell does: exit code 3
// gives 3, death by SIGKILL (9) gives 128 + 9 = 137. A failed wait gives -1.
int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that does not exist yet reads as no lines, so callers can poll before the probe has
// written anything.
std::vector<nlohmann::json> read_lines(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// A probe that became primary writes a line with "role"; lines for received launches have none.
// The count therefore grows by one for each primary that has come up with this file.
int count_primaries(const fs::path& file) {
    auto lines = read_lines(file);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](auto& j) { return j.contains("role"); }));
}

// Polls for a condition another process brings about; gives up after a bound.
template <class F>
bool eventually(F ok, std::chrono::milliseconds bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs the default main context (where forwarded launches are delivered) until ok().
template <class F>
bool pump_until(F ok, std::chrono::milliseconds bound = 10s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, so the deadline is checked even if no source becomes
        // ready. The pause is taken only when nothing was dispatched, so queued launches are
        // handled without delay.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string unique_id(const char* what) { return std::string("org.example.") + what + "." + std::to_string(getpid()); }

// Sets or, with a null value, unsets an environment variable for one scope. The optional tells a
// variable that was unset from one that was empty, and the destructor restores either state.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string before the change below, because the pointer from getenv may no
        // longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(SingleInstance, EightSimultaneousStartsGiveOnePrimaryAndSevenIntactLaunches) {
    const fs::path dir = test_root() / "eight";
    // The space, the bar and the non-ASCII letter check that the folder arrives unsplit and
    // unchanged.
    const fs::path cwd = dir / "work dir | ü";
    fs::create_directories(cwd);
    const fs::path out = dir / "launches.jsonl";
    // Eight starts leave seven launches to forward, hence the count of 7.
    const std::map<std::string, std::string> vars = {
        {"WL_PROBE_ID", unique_id("eight")}, {"WL_PROBE_OUT", out.string()}, {"WL_PROBE_COUNT", "7"}};

    std::map<pid_t, std::vector<std::string>> sent;
    for (int i = 0; i < 8; ++i) {
        // The number in the file name makes each launch distinct, so a lost or doubled one shows
        // in the comparison. The other texts hold bars, line breaks, quotes, outer spaces and an
        // empty argument, which a format based on separators would damage.
        std::vector<std::string> args = {"--share", "chat", "/files/a report " + std::to_string(i) + ".pdf",
                                         "a|b||c|", "line one\nline two\n", "naïve 日本語 ✓", "", " lead and trail ",
                                         "back\\slash \"quoted\""};
        pid_t pid = spawn_probe(args, cwd, vars);
        ASSERT_GT(pid, 0);
        // A launch is reported with the program path as its first argument. It is added here after
        // the spawn, because spawn_probe puts the path in front by itself.
        args.insert(args.begin(), probe_path().string());
        // Kept by pid, since which child became primary is known only from the log.
        sent[pid] = args;
    }
    // All eight have ended before the log is read, so it can no longer grow.
    for (auto& [pid, args] : sent) EXPECT_EQ(wait_exit(pid), 0) << "probe " << pid;

    auto lines = read_lines(out);
    std::vector<pid_t> primaries;
    std::vector<std::vector<std::string>> received;
    for (auto& j : lines) {
        if (j.contains("role")) {
            primaries.push_back(j["pid"].get<pid_t>());
        } else {
            EXPECT_EQ(j["cwd"], cwd.string());
            received.push_back(j["args"].get<std::vector<std::string>>());
        }
    }
    ASSERT_EQ(primaries.size(), 1u);
    std::vector<std::vector<std::string>> expected;
    // The primary's own arguments are not forwarded, so its entry is left out of what is expected.
    for (auto& [pid, args] : sent)
        if (pid != primaries[0]) expected.push_back(args);
    // The starts race, so the order of arrival is not fixed; sorting both sides compares them as
    // collections that still count duplicates.
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
}

TEST(SingleInstance, StaleSocketOfAKilledPrimaryDoesNotBlockTheNextStart) {
    const fs::path dir = test_root() / "stale";
    fs::create_directories(dir);
    const fs::path out = dir / "launches.jsonl";
    const std::string id = unique_id("stale");
    const std::map<std::string, std::string> vars = {
        {"WL_PROBE_ID", id}, {"WL_PROBE_OUT", out.string()}, {"WL_PROBE_COUNT", "1"}};

    pid_t first = spawn_probe({"first"}, dir, vars);
    ASSERT_GT(first, 0);
    // The kill has to wait for the primary's own report. Killed sooner, it might not have made the
    // socket this test is about.
    ASSERT_TRUE(eventually([&] { return count_primaries(out) == 1; }));
    kill(first, SIGKILL);
    // Reaping also makes sure the process is gone before the next one starts.
    EXPECT_EQ(wait_exit(first), 128 + SIGKILL);
    auto folder = fw::single_instance_folder();
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_TRUE(fs::is_socket(*folder / (id + ".sock"))) << "the killed primary should leave its socket";

    pid_t second = spawn_probe({"second"}, dir, vars);
    ASSERT_GT(second, 0);
    // The log is kept from the first run, so the second primary is the second "role" line. Only
    // after that can the third start count on someone to hand its launch to.
    ASSERT_TRUE(eventually([&] { return count_primaries(out) == 2; }));
    pid_t third = spawn_probe({"third", "x y"}, dir, vars);
    EXPECT_EQ(wait_exit(third), 0);
    EXPECT_EQ(wait_exit(second), 0);

    auto lines = read_lines(out);
    // Two "role" lines and one launch; the launch comes last.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["args"], nlohmann::json({probe_path().string(), "third", "x y"}));
}

TEST(SingleInstance, ForwardedLaunchesKeepEveryByteAndTheirOrder) {
    fw::set_main_thread();
    const std::string id = unique_id("bytes");
    std::vector<fw::LaunchRequest> got;
    // The handler appends to `got` by reference, so `got` is declared before the primary and
    // outlives it.
    auto primary = fw::SingleInstance::start(id, {"/", {"me"}}, [&](fw::LaunchRequest r) { got.push_back(std::move(r)); });
    ASSERT_TRUE(primary) << primary.error();
    ASSERT_TRUE((*primary)->primary());

    // Explicit lengths keep the zero bytes: "nul\0inside" is 3 + 1 + 6 = 10 bytes, and without the
    // 10 the string would end after "nul". Beside the empty launch and the bytes that are not
    // UTF-8, a text of 1 MiB (1 << 20) is followed by a short one, which shows that reading goes
    // on at the right place after a large text.
    const std::vector<fw::LaunchRequest> launches = {
        {"/home/u", {"prog"}},
        {"", {}},
        {std::string("nul\0inside", 10), {std::string("a\0b", 3), "\xff\xfe not utf-8", "|", "\n"}},
        {"/big", {std::string(1 << 20, 'x'), "after big"}},
    };
    for (const auto& l : launches) {
        // A later start in this same process acts as a second instance. Its handler must not run,
        // as it belongs to an instance that is not primary.
        auto second = fw::SingleInstance::start(id, l, [](fw::LaunchRequest) { FAIL() << "not primary"; });
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE((*second)->primary());
    }
    ASSERT_TRUE(pump_until([&] { return got.size() == launches.size(); }));
    // Compared unsorted: the starts ran one after another, so their order has to be kept.
    EXPECT_EQ(got, launches);
}

TEST(SingleInstance, PrimarySurvivesHostileMessages) {
    fw::set_main_thread();
    const std::string id = unique_id("hostile");
    std::vector<fw::LaunchRequest> got;
    auto primary = fw::SingleInstance::start(id, {"/", {"me"}}, [&](fw::LaunchRequest r) { got.push_back(std::move(r)); });
    ASSERT_TRUE(primary) << primary.error();

    // Four bytes in the byte order of this machine, the form in which the messages below carry
    // counts and lengths.
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // A message is the mark "FWS1", a count of texts, then for each text its length and bytes.
    // "cut short" promises two texts, the first of 5 bytes, and ends after 2. The two absurd rows
    // announce sizes of nearly 4 GiB with nothing behind them.
    const Case cases[] = {
        {"wrong magic", "HTTP" + u32(1) + u32(0)},
        {"no texts", "FWS1" + u32(0)},
        {"absurd count", "FWS1" + u32(0xffffffffu)},
        {"absurd length", "FWS1" + u32(1) + u32(0xfffffff0u)},
        {"cut short", "FWS1" + u32(2) + u32(5) + "ab"},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (*primary)->socket_path().c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.what;
        // MSG_NOSIGNAL turns a write to a connection already closed by the primary into an error,
        // where SIGPIPE would end the whole test program.
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        // Ends the sending side only. The primary sees the end of the input at once, and the
        // answer can still be read.
        shutdown(fd, SHUT_WR);
        char ack = 0;
        // 0 means closed and -1 a reset or other error; both mean no acknowledgement. A 1 would
        // mean the message was accepted.
        EXPECT_LE(recv(fd, &ack, 1, 0), 0) << c.what << ": no acknowledgement expected";
        close(fd);
    }
    auto later = fw::SingleInstance::start(id, {"/ok", {"still", "served"}}, [](fw::LaunchRequest) {});
    ASSERT_TRUE(later) << later.error();
    // The size of exactly 1 also shows that none of the malformed messages reached the handler.
    ASSERT_TRUE(pump_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], (fw::LaunchRequest{"/ok", {"still", "served"}}));
}

TEST(SingleInstance, LockHolderThatNeverListensGivesAClearErrorInTime) {
    const std::string id = unique_id("silent");
    auto folder = fw::single_instance_folder();
    ASSERT_TRUE(folder) << folder.error();
    int lock = open((*folder / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // The test itself plays the process that has the lock but no socket. A flock belongs to the
    // open file, not to the process, so a second open of the same file conflicts even from here.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    auto r = fw::SingleInstance::start(id, {"/", {"x"}}, [](fw::LaunchRequest) {}, 50ms);
    // Failing to reach the primary is not an error of start itself: the object is returned, and
    // handed_over() and hand_over_error() tell what happened.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE((*r)->primary());
    EXPECT_FALSE((*r)->handed_over());
    EXPECT_NE((*r)->hand_over_error().find("not answering"), std::string::npos) << (*r)->hand_over_error();
    // Closing the only descriptor releases the lock, although the lock file stays in the folder.
    close(lock);
    // Once the holder is gone, the same call becomes primary.
    auto after = fw::SingleInstance::start(id, {"/", {"x"}}, [](fw::LaunchRequest) {}, 50ms);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE((*after)->primary());
}

TEST(SingleInstance, ALaunchIntoAStoppedPrimaryEndsTheLaterProcessAndIsTakenOnceItRuns) {
    const fs::path dir = test_root() / "stopped";
    fs::create_directories(dir);
    const fs::path out = dir / "launches.jsonl";
    const std::string id = unique_id("stopped");
    // Both launches below count, the one that times out and the one after it.
    const std::map<std::string, std::string> vars = {
        {"WL_PROBE_ID", id}, {"WL_PROBE_OUT", out.string()}, {"WL_PROBE_COUNT", "2"}};
    pid_t primary = spawn_probe({"first"}, dir, vars);
    ASSERT_GT(primary, 0);
    ASSERT_TRUE(eventually([&] { return count_primaries(out) == 1; }));

    // Stopped, it neither accepts nor answers: the later process gives up at its deadline and
    // is told why, without being the primary.
    ASSERT_EQ(kill(primary, SIGSTOP), 0);
    // The stop lands when the kernel next schedules the primary's threads; until it is seen,
    // a thread still running could take the launch.
    int stopped = 0;
    ASSERT_EQ(waitpid(primary, &stopped, WUNTRACED), primary);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    auto later = fw::SingleInstance::start(id, {"/", {"while stopped"}}, [](fw::LaunchRequest) {}, 100ms);
    // Sent before any check on the result, because a failing ASSERT leaves the test and would
    // leave the primary stopped for good.
    kill(primary, SIGCONT);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE((*later)->primary());
    EXPECT_FALSE((*later)->handed_over());
    EXPECT_NE((*later)->hand_over_error().find("timed out"), std::string::npos) << (*later)->hand_over_error();

    // Running again, it reads the launch that reached its socket, once; the next launch comes
    // after it.
    auto next = fw::SingleInstance::start(id, {"/", {"after"}}, [](fw::LaunchRequest) {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE((*next)->handed_over()) << (*next)->hand_over_error();
    EXPECT_EQ(wait_exit(primary), 0);
    auto lines = read_lines(out);
    // One "role" line and two launches. The first was reported as timed out to its sender and is
    // still delivered, so a failed hand-over does not prove that the launch was lost.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["args"], nlohmann::json({"while stopped"}));
    EXPECT_EQ(lines[2]["args"], nlohmann::json({"after"}));
}

TEST(SingleInstance, RefusesIdsThatCannotNameASocket) {
    // The id becomes part of a file name: it may not be empty, a dot folder, hold a slash or a
    // zero byte, or be too long. 300 characters exceed the 255 bytes Linux file systems commonly
    // allow for a name.
    for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a\0b", 3), std::string(300, 'i')}) {
        auto r = fw::SingleInstance::start(id, {"/", {}}, [](fw::LaunchRequest) {});
        // The size is printed because an empty id or one with a zero byte would not be readable.
        EXPECT_FALSE(r) << "id of size " << id.size();
    }
}

TEST(SingleInstance, FallbackFolderMustBePrivateAndOurs) {
    // Without XDG_RUNTIME_DIR the folder is sought under TMPDIR, which each case points to a
    // folder of its own.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    const std::string leaf = "single-instance-" + std::to_string(geteuid());
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        bool (*prepare)(const fs::path& folder);  // false: cannot be set up here
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {"absent", [](const fs::path&) { return true; }, nullptr},
        {"private", [](const fs::path& f) { fs::create_directory(f); return chmod(f.c_str(), 0700) == 0; }, nullptr},
        {"open to others", [](const fs::path& f) { fs::create_directory(f); return chmod(f.c_str(), 0755) == 0; }, "other users"},
        {"symbolic link",
         [](const fs::path& f) {
             // The target is private and ours, so only the link itself can be the ground for
             // refusal.
             fs::create_directory(f.string() + ".real");
             chmod((f.string() + ".real").c_str(), 0700);
             fs::create_directory_symlink(f.string() + ".real", f);
             return true;
         },
         "symbolic link"},
        {"plain file", [](const fs::path& f) { return bool(std::ofstream(f) << "x"); }, "not a folder"},
        {"someone else's",
         [](const fs::path& f) {
             fs::create_directory(f);
             chmod(f.c_str(), 0700);
             return chown(f.c_str(), geteuid() + 4242, getegid()) == 0;  // needs root
         },
         "another user"},
    };
    for (const auto& c : cases) {
        const fs::path tmp = test_root() / "fallback" / c.name;
        fs::create_directories(tmp);
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());
        // Changing the owner normally needs root; without it the case is passed over, not failed.
        if (!c.prepare(tmp / leaf)) continue;
        auto r = fw::single_instance_folder();
        if (!c.refusal) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            struct stat st {};
            // lstat does not follow a link, so the mode read is that of the entry itself.
            ASSERT_EQ(lstat(r->c_str(), &st), 0);
            // The mask 07777 also covers the set-id and sticky bits, so the mode has to be exactly
            // 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
            auto si = fw::SingleInstance::start(unique_id("fallback"), {"/", {}}, [](fw::LaunchRequest) {});
            ASSERT_TRUE(si) << c.name << ": " << si.error();
            // Shows that start really puts its socket into the folder that was checked.
            EXPECT_EQ((*si)->socket_path().parent_path(), *r);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.refusal), std::string::npos) << c.name << ": " << r.error();
        }
    }
}
