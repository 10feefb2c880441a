// Self-update as a user meets it: version N installed into a prefix of the test's own and
// running (the real program's libraries, pointed at the test's https update host and key),
// the host offering N+1 packed by the project's own packaging. Choosing "Restart to update
// to N+1" ends with N+1 running from the same prefix; a tampered package, one signed with
// another key, an N+1 that does not start and an installer cut off by kill -9 each leave N
// running, or startable, with the prefix as it was.
#include <gtest/gtest.h>

// Before Xlib, whose macros break the HTTP library's names.
#include "fakes/update_host.h"

#include "fakes/fake_tray_host.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"
#include "run_program.h"
#include "test_files.h"
#include "update/signing.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updatetest;
using fakes::eventually;
using wl::test_support::read_file;

namespace {

const std::string kThis = WL_THIS_VERSION;
const std::string kNext = WL_NEXT_VERSION;

using wl::test_support::run_program;

// The processes whose program lies below `folder` (the clients and installers of a prefix).
std::vector<pid_t> processes_below(const fs::path& folder) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.string().starts_with(folder.string() + "/")) found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

fs::path program_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class InstalledUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Installed once as a user installs it; each test starts from a copy.
        pristine_ = fs::path(std::getenv("WL_TEST_ROOT")) / "pristine";
        auto [status, output] = run_program({WL_CMAKE_COMMAND, "--install", WL_INSTALL_BUILD_DIR, "--prefix", pristine_.string()});
        install_error_ = status == 0 ? "" : output;
        if (status == 0) {
            // The client of this version as the test runs it (its update host and key).
            fs::path program = pristine_ / WL_INSTALL_LIBDIR / "weftlane" / kThis / "weftlane-desktop";
            fs::copy_file(WL_THIS_PROGRAM, program, fs::copy_options::overwrite_existing);
        }
    }

    void SetUp() override {
        ASSERT_EQ(install_error_, "");
        static int n = 0;
        prefix = fs::path(std::getenv("WL_TEST_ROOT")) / ("prefix" + std::to_string(++n));
        // The installer never writes into a file it did not make, so links to the files do.
        fs::copy(pristine_, prefix,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
        versions = prefix / WL_INSTALL_LIBDIR / "weftlane";
        home = prefix.parent_path() / ("home" + std::to_string(n));
        fs::create_directories(home);
        ASSERT_TRUE(x.started()) << x.error();
        auto b = fakes::TrayBus::start();
        ASSERT_TRUE(b) << b.error();
        bus = std::move(*b);
        auto h = fakes::FakeTrayHost::start(bus->address());
        ASSERT_TRUE(h) << h.error();
        tray = std::move(*h);
        std::string error;
        ASSERT_TRUE(host.start(&error)) << error;
        next_package = read_file(fs::path(WL_RELEASES_DIR) / ("weftlane-desktop-" + kNext + "-linux.tar.gz"));
        ASSERT_GT(next_package.size(), 1000u);
    }
    void TearDown() override {
        for (pid_t pid : processes_below(prefix)) ::kill(pid, SIGKILL);
        client.reset();
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    void offer(const std::string& served, const std::string& signature) {
        nlohmann::json j{{"version", kNext},
                         {"platforms", {{"linux-x86_64-tgz", {{"url", host.url() + "/package"}, {"signature", base64(signature)}}}}}};
        host.set_manifest(200, j.dump());
        host.set_package(200, served);
    }

    // Version N from the prefix's stable program, as the desktop entry starts it.
    void start_client(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> env{
            {"DISPLAY", x.name()},
            {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"WEFTLANE_URL", "http://localhost:9"},
            {"WEFTLANE_UPDATE_ENDPOINT", host.url() + "/{{target}}/update.json"},
            {"WL_TEST_UPDATE_KEY", base64(public_key_file(key))},
            {"WL_TEST_UPDATE_CA", host.ca_file()},
            {"WL_TEST_FIRST_CHECK_MS", "300"},
        };
        env.insert(env.end(), extra.begin(), extra.end());
        client = std::make_unique<fakes::Process>((prefix / WL_INSTALL_BINDIR / "weftlane-desktop").string(),
                                                  std::vector<std::string>{"--background"}, fakes::environment_with(env),
                                                  home / ("client" + std::to_string(++starts) + ".log"));
        ASSERT_TRUE(client->started());
    }

    // The tray entries of the i-th client that registered, once one has this label.
    bool tray_shows(std::size_t item, const std::string& label, std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto items = tray->registered();
            if (items.size() > item) {
                auto entries = tray->layout(items[item]);
                if (entries)
                    for (const auto& e : *entries)
                        if (e.label == label) return true;
            }
            std::this_thread::sleep_for(50ms);
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        return false;
    }

    std::set<std::string> installed() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(versions)) names.insert(e.path().filename().string());
        return names;
    }
    std::string current() const { return fs::read_symlink(versions / "current").string(); }
    std::string logs() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(home))
            if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    }
    // The prefix has version N only and starts it.
    void expect_unchanged() {
        EXPECT_EQ(current(), kThis);
        EXPECT_EQ(installed(), (std::set<std::string>{kThis, "current"}));
        EXPECT_EQ(fs::canonical(prefix / WL_INSTALL_BINDIR / "weftlane-desktop"),
                  fs::canonical(versions / kThis / "weftlane-desktop"));
    }
    // Chooses the tray's update entry of the first client and waits for that client to end.
    void choose_update() {
        ASSERT_TRUE(tray_shows(0, "Restart to update to " + kNext)) << logs();
        ASSERT_TRUE(tray->click_label(tray->registered()[0], "Restart to update to " + kNext));
        ASSERT_TRUE(eventually([&] { return !client->running(); }, 30s)) << logs();
    }

    static inline fs::path pristine_;
    static inline std::string install_error_;
    fs::path prefix, versions, home;
    fakes::PrivateDisplay x;
    std::unique_ptr<fakes::TrayBus> bus;
    std::unique_ptr<fakes::FakeTrayHost> tray;
    fakes::UpdateHost host{fs::path(std::getenv("WL_TEST_ROOT")) / "update-host"};
    KeyPair key = make_key();
    std::string next_package;
    std::unique_ptr<fakes::Process> client;
    int starts = 0;
};

TEST_F(InstalledUpdate, UpdateAndRestartEndsWithTheNextVersionRunningFromTheSamePrefix) {
    offer(next_package, signature_file(key, next_package));
    start_client();
    ASSERT_TRUE(tray_shows(0, "Version " + kThis)) << logs();
    ASSERT_NO_FATAL_FAILURE(choose_update());
    // The next version's client comes up on its own tray item, from the same prefix.
    ASSERT_TRUE(tray_shows(1, "Version " + kNext)) << logs();
    EXPECT_TRUE(eventually([&] { return installed() == std::set<std::string>{kNext, "current"}; }, 30s)) << logs();
    EXPECT_EQ(current(), kNext);
    // The installer has gone; the one process left is the next version's client.
    ASSERT_TRUE(eventually([&] { return processes_below(prefix).size() == 1; }, 30s)) << logs();
    EXPECT_EQ(program_of(processes_below(prefix)[0]), versions / kNext / "weftlane-desktop");
    EXPECT_EQ(fs::canonical(prefix / WL_INSTALL_BINDIR / "weftlane-desktop"),
              fs::canonical(versions / kNext / "weftlane-desktop"));
    // Everything beside the program came with the package.
    for (const char* file : {"cf-shell", "weftlane-update", "web-extensions/libwl_web_extension.so"})
        EXPECT_TRUE(fs::is_regular_file(versions / kNext / file)) << file;
}

TEST_F(InstalledUpdate, APackageThatDoesNotVerifyIsNeverInstalled) {
    const KeyPair other = make_key();
    struct Case {
        const char* what;
        std::string served;
        std::string signature;
        const char* error;
    };
    const Case cases[] = {
        {"tampered", next_package + " ", signature_file(key, next_package), "the signature does not match the data"},
        {"another key", next_package, signature_file(other, next_package), "the signature was made with another key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear_paths();
        offer(c.served, c.signature);
        start_client();
        ASSERT_TRUE(eventually([&] { return client->output_text().find(c.error) != std::string::npos; }, 60s))
            << client->output_text();
        EXPECT_NE(client->output_text().find("[weftlane] update check: "), std::string::npos);
        auto paths = host.paths();
        EXPECT_NE(std::find(paths.begin(), paths.end(), "/linux/update.json"), paths.end());
        EXPECT_TRUE(client->running());
        EXPECT_FALSE(tray_shows(starts - 1, "Restart to update to " + kNext, 500ms));
        expect_unchanged();
        client->stop();
    }
}

TEST_F(InstalledUpdate, ANextVersionThatDoesNotStartIsTakenBackAndThisOneStartedAgain) {
    // The next version's folder as the packaging code packs it, with a program that ends at once.
    const fs::path tree = home / "broken-tree";
    fs::create_directories(tree);
    std::ofstream(tree / "weftlane-desktop") << "#!/bin/sh\nexit 3\n";
    fs::permissions(tree / "weftlane-desktop", fs::perms(0755));
    const fs::path packed = home / "broken.tar.gz";
    auto [status, output] = run_program({WL_CMAKE_COMMAND, "-DTREE=" + tree.string(), "-DVERSION=" + kNext,
                                 "-DOUT=" + packed.string(), "-P", std::string(WL_SOURCE_ROOT) + "/cmake/package.cmake"});
    ASSERT_EQ(status, 0) << output;
    const std::string broken = read_file(packed);
    offer(broken, signature_file(key, broken));
    start_client();
    ASSERT_NO_FATAL_FAILURE(choose_update());
    // The installer gave up on it, and this version came back on a tray item of its own.
    ASSERT_TRUE(tray_shows(1, "Version " + kThis)) << logs();
    EXPECT_NE(logs().find("the new client ended with exit code 3 before it was up"), std::string::npos) << logs();
    EXPECT_TRUE(eventually([&] { return installed() == std::set<std::string>{kThis, "current"}; }, 30s)) << logs();
    expect_unchanged();
    ASSERT_TRUE(eventually([&] { return processes_below(prefix).size() == 1; }, 30s)) << logs();
    EXPECT_EQ(program_of(processes_below(prefix)[0]), versions / kThis / "weftlane-desktop");
}

TEST_F(InstalledUpdate, AnInstallerKilledMidwayLeavesAPrefixThatStillStartsThisVersion) {
    offer(next_package, signature_file(key, next_package));
    // The installer stops itself once the new tree is unpacked, not yet in place.
    start_client({{"WEFTLANE_UPDATE_STOP_AT", "unpacked"}});
    ASSERT_NO_FATAL_FAILURE(choose_update());
    const fs::path installer = versions / kThis / "weftlane-update";
    pid_t stopped = -1;
    ASSERT_TRUE(eventually([&] {
        for (pid_t pid : processes_below(prefix))
            if (program_of(pid) == installer && process_state(pid) == 'T')
                stopped = pid;
        return stopped > 0;
    }, 60s)) << logs();
    ASSERT_EQ(::kill(stopped, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return processes_below(prefix).empty(); }, 10s));
    EXPECT_EQ(current(), kThis);
    EXPECT_FALSE(fs::exists(versions / kNext));

    start_client();
    ASSERT_TRUE(tray_shows(1, "Version " + kThis)) << logs();
    EXPECT_TRUE(client->running());
    EXPECT_EQ(current(), kThis);
}

}  // namespace
