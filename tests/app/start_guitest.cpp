// The real program: it starts, shows its window and stays up; a start that cannot open the
// display ends with code 101 and says why; a second launch into a client that does not answer
// ends with 0 and is handled once the client runs again; a first start on a new account writes
// its shortcuts.
#include <gtest/gtest.h>

// Before Xlib, whose macros (Success, None) would break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/xvfb.h"
#include "platform/desktop_file_validate.h"
#include "platform/shell_link.h"

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
};

Child spawn(const std::vector<std::string>& env, std::vector<std::string> args = {"--open", "main"}) {
    const char* bin = std::getenv("WL_DESKTOP_BIN");
    Child c;
    if (!bin) return c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&c.pid, bin, &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    c.err_fd = fds[0];
    return c;
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        bool drop = false;
        for (auto n : names) drop |= v.starts_with(std::string(n) + "=");
        if (!drop) out.emplace_back(v);
    }
    return out;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Windows of other programs on the shared display come and go while they are looked at.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Ends the program whatever the test's outcome, so that no stray client outlives it.
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The process's shown top-level windows, found by the pid that GTK puts on them.
int windows_of(Display* d, pid_t pid) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return false;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return false;
    int found = 0;
    for (unsigned i = 0; i < n; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data && items == 1) {
            XWindowAttributes attrs;
            if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                XGetWindowAttributes(d, kids[i], &attrs) && attrs.map_state == IsViewable)
                ++found;
        }
        if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return found;
}

bool has_window_of(Display* d, pid_t pid) { return windows_of(d, pid) > 0; }

TEST(Start, TheProgramShowsItsWindowAndStaysUp) {
    // A display of its own: the program grabs its global keys, which tests running beside it
    // on the shared display grab too.
    fakes::PrivateDisplay x;
    ASSERT_TRUE(x.started()) << x.error();
    XSetErrorHandler(ignore_x_errors);
    Display* d = XOpenDisplay(x.name().c_str());
    ASSERT_NE(d, nullptr) << "no display";
    auto env = environment_without({"DISPLAY"});
    env.push_back("DISPLAY=" + x.name());
    Child c = spawn(env);
    ASSERT_GT(c.pid, 0);
    Reaper reaper{c.pid};
    bool shown = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool exited = false;
    while (!shown && !exited && std::chrono::steady_clock::now() < deadline) {
        exited = waitpid(c.pid, &status, WNOHANG) == c.pid;
        shown = has_window_of(d, c.pid);
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(exited) << "exited with status " << status;
    if (!exited) {
        EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "still running after its window appeared";
        kill(c.pid, SIGTERM);
        waitpid(c.pid, &status, 0);
        reaper.pid = -1;
    }
    std::string err = read_all(c.err_fd);
    close(c.err_fd);
    EXPECT_EQ(err.find("could not start"), std::string::npos) << err;
}

TEST(Start, SecondLaunchHandsOverAndTheFirstOpensWhatItAsks) {
    fakes::PrivateDisplay x;
    ASSERT_TRUE(x.started()) << x.error();
    fakes::FakePlatform platform;
    ASSERT_TRUE(platform.start());
    XSetErrorHandler(ignore_x_errors);
    Display* d = XOpenDisplay(x.name().c_str());
    ASSERT_NE(d, nullptr);
    auto env = environment_without({"DISPLAY", "WEFTLANE_URL"});
    env.push_back("DISPLAY=" + x.name());
    env.push_back("WEFTLANE_URL=" + platform.url());

    Child first = spawn(env, {"--open", "main"});
    ASSERT_GT(first.pid, 0);
    Reaper reaper{first.pid};
    auto wait_windows = [&](int n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (windows_of(d, first.pid) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return windows_of(d, first.pid) >= n;
    };
    ASSERT_TRUE(wait_windows(1));

    // The second process hands its command line over, ends with 0 and shows nothing itself.
    Child second = spawn(env, {"--open", "day"});
    ASSERT_GT(second.pid, 0);
    Reaper second_reaper{second.pid};
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(second.pid, &status, WNOHANG) == second.pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ended);
    second_reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(second.err_fd);

    // The running client opens My day beside its main window.
    EXPECT_TRUE(wait_windows(2));
    EXPECT_TRUE(platform.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/login"; },
                                  std::chrono::seconds(30)));
    XCloseDisplay(d);
    close(first.err_fd);
}

TEST(Start, ASecondLaunchIntoAStoppedClientEndsWith0AndIsHandledOnceItRunsAgain) {
    using namespace std::chrono_literals;
    fakes::PrivateDisplay x;
    ASSERT_TRUE(x.started()) << x.error();
    fakes::FakePlatform platform;
    ASSERT_TRUE(platform.start());
    const std::vector<std::pair<std::string, std::string>> env{{"WEFTLANE_URL", platform.url()}};
    fakes::ClientProcess first(x.name(), env, {"--open", "main"});
    ASSERT_TRUE(first.wait_windows(1, 30s)) << first.output_text();

    // A client that does not answer (stopped here, as by a debugger or a hung main loop): the
    // later process waits its while, ends with 0 and says why.
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    struct Continue {
        pid_t pid;
        ~Continue() { kill(pid, SIGCONT); }
    } resume{first.pid()};
    // The stop lands when the kernel next schedules the client's threads; until it is seen,
    // a thread still running could take the launch.
    int stopped = 0;
    ASSERT_EQ(waitpid(first.pid(), &stopped, WUNTRACED), first.pid());
    ASSERT_TRUE(WIFSTOPPED(stopped));
    fakes::ClientProcess second(x.name(), env, {"--open", "day"});
    ASSERT_TRUE(fakes::eventually([&] { return !second.running(); }, 60s));
    const int status = second.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << second.output_text();
    EXPECT_NE(second.output_text().find("timed out"), std::string::npos) << second.output_text();
    kill(first.pid(), SIGCONT);

    // Running again, the client opens My day, once: a later launch is handled after it.
    ASSERT_TRUE(first.wait_windows(2, 30s)) << first.output_text();
    fakes::ClientProcess third(x.name(), env, {"--open", "studio"});
    ASSERT_TRUE(fakes::eventually([&] { return !third.running(); }));
    EXPECT_EQ(third.stop(), 0) << third.output_text();
    ASSERT_TRUE(first.wait_windows(3, 30s)) << first.output_text();
    // Each window's start page probes first and then loads its part, so the two may come in
    // either order.
    auto count = [&](const std::string& path) {
        int n = 0;
        for (const auto& r : platform.requests()) n += r.path == path;
        return n;
    };
    ASSERT_TRUE(fakes::eventually([&] { return count("/dashboard/studio") == 1 && count("/dashboard/day") >= 1; }, 30s));
    EXPECT_EQ(count("/dashboard/day"), 1);
}

TEST(Start, AFirstStartOnANewAccountMakesTheMenuFolderAndWritesEveryShortcut) {
    namespace fs = std::filesystem;
    fakes::PrivateDisplay x;
    ASSERT_TRUE(x.started()) << x.error();
    // A new account: a home folder with nothing in it, and no base folders named.
    const fs::path home = fs::path(std::getenv("WL_TEST_ROOT")) / "new-account";
    fs::create_directories(home);
    fakes::ClientProcess client(x.name(),
                                {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""},
                                 {"XDG_CACHE_HOME", ""}, {"WEFTLANE_URL", "http://localhost:9"}},
                                {"--open", "main"});
    ASSERT_TRUE(client.wait_windows(1, std::chrono::seconds(30))) << client.output_text();

    const fs::path menu = home / ".local/share/applications";
    const fs::path settings = home / ".config/com.weftlane.desktop/settings.json";
    const fs::path startup = home / ".config/autostart/Weftlane.desktop";
    const std::vector<fs::path> entries{menu / "Weftlane Messenger.desktop", menu / "Weftlane My day.desktop",
                                        menu / "Weftlane Studio.desktop", startup};
    auto marked = [&] {
        std::ifstream in(settings);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"shortcuts\": \"0.10.7\"") != std::string::npos;
    };
    EXPECT_TRUE(fakes::eventually([&] {
        for (const auto& e : entries)
            if (!fs::exists(e)) return false;
        return marked();
    })) << client.output_text();
    for (const auto& e : entries) {
        EXPECT_EQ(testing_support::validate_desktop_file(e), "") << e;
        auto link = platform::load_shell_link(e);
        ASSERT_TRUE(link) << e << ": " << link.error();
        EXPECT_EQ(link->target, fs::canonical(std::getenv("WL_DESKTOP_BIN"))) << e;
    }
    // The folders it made are the user's own, as the base-directory rules ask.
    for (const fs::path& made : {home / ".local", home / ".local/share", menu, home / ".config"}) {
        struct stat st {};
        ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

TEST(Start, NoDisplayEndsWithCode101AndTheReason) {
    Child c = spawn(environment_without({"DISPLAY", "WAYLAND_DISPLAY"}));
    ASSERT_GT(c.pid, 0);
    Reaper reaper{c.pid};
    std::string err = read_all(c.err_fd);
    close(c.err_fd);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    reaper.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_TRUE(err.starts_with("Weftlane could not start: ")) << err;
    EXPECT_NE(err.find("display"), std::string::npos) << err;
}

}  // namespace
