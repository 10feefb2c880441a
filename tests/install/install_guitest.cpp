// The install as a user makes it: `cmake --install` of this build into a prefix of the test's
// own (once for the program), then what is there and what the client started from there
// writes: the layout with its two links, desktop entries that validate and name a program and
// an icon that were installed, and not one byte naming the build folder, which a user's
// machine does not have.
#include <gtest/gtest.h>

#include "fakes/real_client.h"
#include "fakes/xvfb.h"
#include "platform/desktop_file_validate.h"
#include "run_program.h"
#include "platform/shell_link.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The order matters: the shortcut test takes index 0 for the autostart entry and indexes 1 to 3
// for the Messenger, My day and Studio menu entries.
const char* const kIconIds[] = {"com.weftlane.desktop", "com.weftlane.desktop.chat", "com.weftlane.desktop.day",
                                "com.weftlane.desktop.studio"};
// Edge lengths in pixels of the square pictures. Eight sizes for four ids make the 32 icon files
// that the build folder test counts on.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Opens at the end so that tellg gives the size, then rewinds to read. A file that cannot be
// opened gives an empty string, so a caller sees missing and empty alike: the PNG size check fails
// on it, and the wait for settings.json simply goes on.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// `cmake --install` with these arguments and DESTDIR (none when empty); its exit status and output.
std::pair<int, std::string> cmake_install(const std::vector<std::string>& args, const std::string& destdir = {}) {
    // The caller's arguments come last, so --prefix replaces the prefix the build was configured
    // with.
    std::vector<std::string> owned{WL_CMAKE_COMMAND, "--install", WL_INSTALL_BUILD_DIR};
    owned.insert(owned.end(), args.begin(), args.end());
    return wl::test_support::run_program(owned, destdir.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{"DESTDIR=" + destdir});
}

// One key of a Desktop Entry file's main group, as written (unescaped keys only).
std::optional<std::string> entry_value(const fs::path& file, std::string_view key) {
    std::istringstream in(read_bytes(file));
    // Stays false until the main header is seen, and turns false again at the next header, so a
    // Name or Icon of a [Desktop Action ...] group is not taken for the entry's own.
    bool main_group = false;
    for (std::string line; std::getline(in, line);) {
        // A header line sets the flag to whether it is the main group's. The key is matched
        // together with its equals sign, so Name does not match Name[de]=; for Icon=abc the value
        // starts at position 5, giving abc.
        if (line.starts_with("[")) main_group = line == "[Desktop Entry]";
        else if (main_group && line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
    }
    // An absent key is told apart from an empty one: a line Icon= gives an empty string, not
    // nullopt.
    return std::nullopt;
}

// Holds one installed prefix that the tests of this suite share through static members. Tests must
// only read it, since a change made by one would be seen by those that run later.
class Install : public ::testing::Test {
protected:
    // Runs once, before the first test. The outcome is stored instead of asserted here, so that
    // SetUp can report it for each test. WL_TEST_ROOT must be set in the environment.
    static void SetUpTestSuite() {
        prefix_ = fs::path(std::getenv("WL_TEST_ROOT")) / "prefix";
        auto [status, output] = cmake_install({"--prefix", prefix_.string()});
        install_status_ = status;
        install_output_ = output;
    }
    // A fatal failure here keeps the test body from running, so a failed install shows cmake's
    // output and not a trail of missing files.
    void SetUp() override { ASSERT_EQ(install_status_, 0) << install_output_; }

    static fs::path prefix() { return prefix_; }
    // The real folder of the installed version, reached without passing either link.
    static fs::path program_folder() { return prefix_ / WL_INSTALL_LIBDIR / "weftlane" / WL_INSTALL_VERSION; }
    // Left unresolved on purpose: tests compare it as text with the target of desktop entries,
    // which must name this link and not the version folder behind it.
    static fs::path stable_program() { return prefix_ / WL_INSTALL_BINDIR / "weftlane-desktop"; }
    static fs::path theme() { return prefix_ / WL_INSTALL_DATADIR / "icons/hicolor"; }

    // An icon as an entry names it: an absolute file that exists, or a theme name with a
    // picture in the installed theme.
    static bool icon_installed(const std::string& icon) {
        // Without this an empty name would be looked up as a picture called .png.
        if (icon.empty()) return false;
        if (fs::path(icon).is_absolute()) return fs::is_regular_file(icon);
        // With the error code a missing theme folder gives an empty loop and the answer false,
        // where the other overload would throw.
        std::error_code ec;
        // One size is enough for the name to count as installed; the layout test is what demands
        // them all.
        for (const auto& size : fs::directory_iterator(theme(), ec))
            if (fs::is_regular_file(size.path() / "apps" / (icon + ".png"))) return true;
        return false;
    }

    // Every file of `root` that holds the build folder's path (links by their text).
    static std::vector<std::string> naming_the_build(const fs::path& root, int& looked_at) {
        // The path is searched for in up to two spellings: as configured, and with its links
        // resolved when that differs. If it cannot be resolved, only the first is used.
        std::vector<std::string> build{WL_INSTALL_BUILD_DIR};
        std::error_code ec;
        if (auto real = fs::canonical(WL_INSTALL_BUILD_DIR, ec); !ec && real != build.front()) build.push_back(real);
        std::vector<std::string> found;
        // The walk does not enter linked folders, so the version folder is not read a second time
        // through current. An error ends the walk early, which a caller can notice from the count
        // in looked_at.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::string bytes;
            // Links are tested first because is_regular_file follows them: a link to a program
            // would otherwise be read as the program, and its own text would go unchecked.
            if (it->is_symlink()) bytes = fs::read_symlink(it->path()).string();
            else if (it->is_regular_file()) bytes = read_bytes(it->path());
            else continue;
            // Counts links and regular files, not folders. It adds to the caller's number, which
            // must therefore start at zero.
            ++looked_at;
            for (const auto& b : build)
                if (bytes.find(b) != std::string::npos) {
                    // A file is listed once even if it holds both spellings.
                    found.push_back(it->path().string());
                    break;
                }
        }
        return found;
    }

    static inline fs::path prefix_;
    // Starts at -1 so that anything but a finished, successful install fails SetUp.
    static inline int install_status_ = -1;
    static inline std::string install_output_;
};

TEST_F(Install, TheProgramLiesInAVersionFolderBehindTwoRelativeLinksBesideItsHelpersAndIcons) {
    // The text of the link is compared, not where it leads, because only a relative text survives
    // moving or staging the prefix. It is resolved from the folder the link lies in, hence the
    // leading "..".
    EXPECT_EQ(fs::read_symlink(stable_program()), fs::path("..") / WL_INSTALL_LIBDIR / "weftlane/current/weftlane-desktop");
    // The link holds the bare version name, so pointing it at another version folder redirects the
    // stable program without touching the first link.
    EXPECT_EQ(fs::read_symlink(prefix() / WL_INSTALL_LIBDIR / "weftlane/current"), WL_INSTALL_VERSION);
    // Both sides are resolved, since the prefix itself may lie behind a link.
    EXPECT_EQ(fs::canonical(stable_program()), fs::canonical(program_folder() / "weftlane-desktop"));
    for (const char* name : {"weftlane-desktop", "cf-shell", "weftlane-update"}) {
        const auto file = program_folder() / name;
        // symlink_status does not follow links, so a link standing in for the real file fails
        // here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
        EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none) << file;
    }
    // The engine's web processes load it from beside the program.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program_folder() / "web-extensions/libwl_web_extension.so")));
    for (int size : kIconSizes)
        for (const char* id : kIconIds) {
            const auto file = theme() / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (std::string(id) + ".png");
            const std::string png = read_bytes(file);
            // Stops before the reads at offsets 16 to 23, which need 24 bytes. A missing file
            // reads as empty and ends here too.
            ASSERT_GT(png.size(), 24u) << file;
            EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << file;
            // Reads a big-endian 32-bit number: the bytes 00 00 01 00 give 1 << 8 = 256. The casts
            // keep a byte of 0x80 or more from being extended as a negative char.
            auto be32 = [&](std::size_t at) {
                return static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                       static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
            };
            // In a PNG the 8-byte signature and the first chunk's length and type, 4 bytes each,
            // put the width at 16 and the height at 20.
            EXPECT_EQ(be32(16), size) << file;
            EXPECT_EQ(be32(20), size) << file;
        }
}

TEST_F(Install, EveryDesktopEntryValidatesAndNamesAnInstalledIcon) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(prefix()))
        if (e.is_regular_file() && e.path().extension() == ".desktop") entries.push_back(e.path());
    for (const auto& e : entries) {
        SCOPED_TRACE(e.string());
        // An empty string means the validator had nothing to report.
        EXPECT_EQ(testing_support::validate_desktop_file(e), "");
        const auto icon = entry_value(e, "Icon");
        ASSERT_TRUE(icon);
        EXPECT_TRUE(icon_installed(*icon)) << *icon;
    }

    // The application's own: it starts the stable program of this prefix, and its windows
    // are matched to it.
    const auto app = prefix() / WL_INSTALL_DATADIR / "applications/com.weftlane.desktop.desktop";
    // Also guards the loop above, which would pass without checking anything if the walk had found
    // no entries.
    ASSERT_NE(std::find(entries.begin(), entries.end(), app), entries.end()) << app;
    auto link = platform::load_shell_link(app);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->target, stable_program());
    EXPECT_EQ(link->arguments, std::vector<std::string>{});
    EXPECT_EQ(link->icon, "com.weftlane.desktop");
    EXPECT_EQ(link->app_id, "com.weftlane.desktop");
    EXPECT_EQ(entry_value(app, "Name"), "Weftlane");
}

TEST_F(Install, AStagedInstallNamesItsPrefixAndKeepsItsLinksRelative) {
    // A package build: staged under DESTDIR, for a prefix that needs quoting in a command line.
    const fs::path stage = fs::path(std::getenv("WL_TEST_ROOT")) / "stage";
    // The space forces quoting in the entry's command line; the loaded target must come back as
    // one whole path.
    const fs::path target = "/opt/Weftlane Test";
    auto [status, output] = cmake_install({"--prefix", target.string()}, stage.string());
    ASSERT_EQ(status, 0) << output;
    // relative_path drops the leading slash. Joining the absolute path would discard the stage and
    // point at the real /opt.
    const fs::path staged = stage / target.relative_path();
    const auto app = staged / WL_INSTALL_DATADIR / "applications/com.weftlane.desktop.desktop";
    EXPECT_EQ(testing_support::validate_desktop_file(app), "");
    auto link = platform::load_shell_link(app);
    ASSERT_TRUE(link) << link.error();
    // The entry names the place the package will be unpacked to, without the stage in front.
    EXPECT_EQ(link->target, target / WL_INSTALL_BINDIR / "weftlane-desktop");
    // This resolves within the stage only while the links are relative; an absolute one would lead
    // out to the target prefix.
    EXPECT_EQ(fs::canonical(staged / WL_INSTALL_BINDIR / "weftlane-desktop"),
              fs::canonical(staged / WL_INSTALL_LIBDIR / "weftlane" / WL_INSTALL_VERSION / "weftlane-desktop"));
    int looked_at = 0;
    EXPECT_EQ(naming_the_build(stage, looked_at), std::vector<std::string>{});
    const std::string stage_text = stage.string();
    for (const auto& e : fs::recursive_directory_iterator(stage)) {
        // Links and desktop entries are the files searched for the stage's path; the rest are
        // skipped.
        if (!e.is_symlink() && e.path().extension() != ".desktop") continue;
        const std::string text = e.is_symlink() ? fs::read_symlink(e.path()).string() : read_bytes(e.path());
        EXPECT_EQ(text.find(stage_text), std::string::npos) << e.path();
    }
}

TEST_F(Install, NoInstalledFileNamesTheBuildFolder) {
    int looked_at = 0;
    EXPECT_EQ(naming_the_build(prefix(), looked_at), std::vector<std::string>{});
    // The programs were among them.
    EXPECT_TRUE(fs::is_regular_file(program_folder() / "weftlane-desktop"));
    // At least the 3 programs and 4 x 8 = 32 icons, so 35. An empty list of finds proves nothing
    // if the walk stopped early.
    EXPECT_GE(looked_at, 3 + static_cast<int>(std::size(kIconIds) * std::size(kIconSizes)));
}

TEST_F(Install, TheClientStartedFromThePrefixWritesShortcutsToItsProgramAndIcons) {
    struct Case {
        const char* name;
        bool theme_searched;  // the prefix's share folder is one the desktop searches
    };
    for (const Case& c : {Case{"searched", true}, Case{"elsewhere", false}}) {
        SCOPED_TRACE(c.name);
        fakes::PrivateDisplay x;
        ASSERT_TRUE(x.started()) << x.error();
        // Each case has its own home, so the second cannot pass on shortcuts the first one left.
        const fs::path home = fs::path(std::getenv("WL_TEST_ROOT")) / (std::string("user-") + c.name);
        fs::create_directories(home);
        // The desktop's own data folders are the test's (tests/isolate): those of the machine
        // hold the client's icons too once it is installed there.
        const char* system_data = std::getenv("XDG_DATA_DIRS");
        // Building a string from a null pointer is undefined, so the test stops here if the
        // variable is unset.
        ASSERT_NE(system_data, nullptr);
        std::string data_dirs = system_data;
        if (c.theme_searched) data_dirs = (prefix() / WL_INSTALL_DATADIR).string() + ":" + data_dirs;
        // Started through the stable link, as a user would, with the home and XDG folders it
        // writes to all moved beneath the test's own.
        fakes::Process client(stable_program().string(), {"--open", "main"},
                              fakes::environment_with({{"DISPLAY", x.name()},
                                                       {"HOME", home.string()},
                                                       {"XDG_DATA_HOME", (home / ".local/share").string()},
                                                       {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                       {"XDG_CACHE_HOME", (home / ".cache").string()},
                                                       {"XDG_DATA_DIRS", data_dirs},
                                                       {"WEFTLANE_URL", "http://localhost:9"}}),
                              home / "client.log");
        ASSERT_TRUE(client.started());

        const fs::path menu = home / ".local/share/applications";
        const std::pair<fs::path, const char*> entries[] = {{menu / "Weftlane Messenger.desktop", kIconIds[1]},
                                                            {menu / "Weftlane My day.desktop", kIconIds[2]},
                                                            {menu / "Weftlane Studio.desktop", kIconIds[3]},
                                                            {home / ".config/autostart/Weftlane.desktop", kIconIds[0]}};
        const fs::path settings = home / ".config/com.weftlane.desktop/settings.json";
        // Waits for the four entries and then for the version recorded in the settings. Until that
        // file exists it reads as empty, so the wait goes on.
        ASSERT_TRUE(fakes::eventually([&] {
            for (const auto& [e, id] : entries)
                if (!fs::exists(e)) return false;
            return read_bytes(settings).find("\"shortcuts\": \"" WL_INSTALL_VERSION "\"") != std::string::npos;
        })) << client.output_text();
        EXPECT_TRUE(client.running()) << client.output_text();
        client.stop();

        for (const auto& [e, id] : entries) {
            SCOPED_TRACE(e.string());
            EXPECT_EQ(testing_support::validate_desktop_file(e), "");
            auto link = platform::load_shell_link(e);
            ASSERT_TRUE(link) << link.error();
            // The stable program, which an update keeps, not the version folder it runs from.
            EXPECT_EQ(link->target, stable_program());
            EXPECT_TRUE(fs::exists(link->target));
            // A theme name works only where the desktop searches this prefix's share folder.
            // Elsewhere the entry has to carry the absolute path of the 256 pixel picture.
            if (c.theme_searched) {
                EXPECT_EQ(link->icon, id);
            } else {
                EXPECT_EQ(link->icon, theme() / "256x256/apps" / (std::string(id) + ".png"));
            }
            EXPECT_TRUE(icon_installed(link->icon.string())) << link->icon;
            EXPECT_EQ(read_bytes(e).find(WL_INSTALL_BUILD_DIR), std::string::npos);
        }
    }
}

}  // namespace
