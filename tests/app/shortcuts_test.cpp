// The shortcuts: the part shortcuts and their version mark (a failed write leaves the mark,
// so the next start writes them again), and the sign-in shortcut following the two settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/shortcuts.h"
#include "platform/desktop_file_validate.h"
#include "platform/shell_link.h"

namespace fs = std::filesystem;
using platform::ShellLink;

namespace {

// Gives each test its own menu, sign-in and picture folders under HOME, which must be set, and a
// program path that is only written into shortcuts. The settings file is the exception: it sits at
// the one path from wl::settings_path(), so SetUp deletes it to keep a mark saved by one test from
// reaching the next.
class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(std::getenv("HOME")) / ("shortcuts-" + std::to_string(++n));
        // The menu folder exists from the start but the autostart folder does not, so a test can
        // tell whether the code under test made it.
        fs::create_directories(root / "applications");
        places = {root / "applications", root / "autostart", fs::path("/opt/Weftlane/weftlane-desktop"),
                  root / "icons", "0.10.7"};
        // The program's pictures, as the build puts them beside it.
        for (auto id : {"com.weftlane.desktop", "com.weftlane.desktop.chat", "com.weftlane.desktop.day",
                        "com.weftlane.desktop.studio"}) {
            fs::create_directories(places.icons / "hicolor/256x256/apps");
            std::ofstream(icon(id)) << "png";
        }
        fs::remove(*wl::settings_path());  // the tests of this file share one configuration folder
    }

    fs::path icon(std::string_view id) const {
        return places.icons / "hicolor/256x256/apps" / (std::string(id) + ".png");
    }

    // Reads the optional folder unchecked, so it fits tests that leave places.programs set; those
    // that clear a folder do so on a copy of places.
    fs::path program_file(std::string_view name) const { return *places.programs / (std::string(name) + ".desktop"); }
    fs::path startup_file() const { return *places.startup / "Weftlane.desktop"; }

    // Reads the mark through the real loader. A text that the loader refuses gives a word that
    // equals no version, so a comparison with 0.10.7 fails plainly.
    static std::string mark_on_disk() {
        std::ifstream in(*wl::settings_path());
        std::stringstream text;
        text << in.rdbuf();
        auto s = wl::load_settings(text.str());
        return s ? s->shortcuts : "unreadable";
    }
    // The mark held in memory, which can differ from the one on disk. A broken state hands out no
    // value, hence the fallback word.
    static std::string mark(wl::SettingsState& s) {
        return s.with([](wl::Settings& v) { return v.shortcuts; }).value_or("broken");
    }
    // Puts a valid but foreign desktop file in place. Its target is x and it has no arguments, so
    // a later load tells whether the file was rewritten (the target is the program) or left alone
    // (still x).
    static void touch(const fs::path& p) { std::ofstream(p) << "[Desktop Entry]\nType=Application\nName=x\nExec=x\n"; }

    // Shared by the tests of this fixture because gtest builds a new fixture object for each; a
    // plain member would start again at 0 and give them the same folder.
    static inline int n = 0;
    fs::path root;
    wl::ShortcutPlaces places;
};

const char* const kParts[] = {"Weftlane Messenger", "Weftlane My day", "Weftlane Studio"};

// The shortcuts are rewritten when the mark differs from places.version or when one of the three
// files is missing. The test walks through both reasons and, between them, the case where neither
// holds.
TEST_F(Shortcuts, PartShortcutsAreWrittenOncePerVersionAndWhenOneIsMissing) {
    wl::SettingsState settings(wl::Settings{});
    // Two former names, which must disappear when the current shortcuts are written.
    touch(program_file("Weftlane Chat"));
    touch(program_file("Weftlane Messages"));
    wl::update_part_shortcuts(settings, places);

    // The links expected in full: program, arguments, title, picture, the program's own folder,
    // and the application id, which is also the name of the picture file.
    const std::pair<const char*, ShellLink> expected[] = {
        {"Weftlane Messenger",
         {"/opt/Weftlane/weftlane-desktop", {"--open", "chat"}, "Weftlane Messenger", icon("com.weftlane.desktop.chat"),
          "/opt/Weftlane", "com.weftlane.desktop.chat"}},
        {"Weftlane My day",
         {"/opt/Weftlane/weftlane-desktop", {"--open", "day"}, "Weftlane My day", icon("com.weftlane.desktop.day"),
          "/opt/Weftlane", "com.weftlane.desktop.day"}},
        {"Weftlane Studio",
         {"/opt/Weftlane/weftlane-desktop", {"--open", "studio"}, "Weftlane Studio",
          icon("com.weftlane.desktop.studio"), "/opt/Weftlane", "com.weftlane.desktop.studio"}},
    };
    for (const auto& [name, link] : expected) {
        auto back = platform::load_shell_link(program_file(name));
        ASSERT_TRUE(back) << name << ": " << back.error();
        EXPECT_EQ(*back, link) << name;
        // The validator returns its complaints as text, so an empty result means that it found
        // none.
        EXPECT_EQ(testing_support::validate_desktop_file(program_file(name)), "") << name;
    }
    EXPECT_FALSE(fs::exists(program_file("Weftlane Chat")));
    EXPECT_FALSE(fs::exists(program_file("Weftlane Messages")));
    EXPECT_EQ(mark(settings), "0.10.7");
    EXPECT_EQ(mark_on_disk(), "0.10.7");
    // Exactly three entries: the old names are gone and no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(*places.programs), fs::directory_iterator()), 3);

    // All there and marked: nothing is written or deleted, not even an old name.
    touch(program_file("Weftlane Chat"));
    touch(program_file("Weftlane Studio"));
    wl::update_part_shortcuts(settings, places);
    EXPECT_TRUE(fs::exists(program_file("Weftlane Chat")));
    // The target is still x: with the mark matching, the check looks at whether the files exist,
    // not at what they contain.
    EXPECT_EQ(platform::load_shell_link(program_file("Weftlane Studio"))->target, "x");

    // One removed by the user: all three again, and the old name goes again.
    fs::remove(program_file("Weftlane My day"));
    wl::update_part_shortcuts(settings, places);
    for (auto name : kParts) EXPECT_TRUE(fs::exists(program_file(name))) << name;
    // Studio was present but foreign, and it is restored too: one missing file causes the whole
    // set to be written, not just the missing one.
    EXPECT_EQ(*platform::load_shell_link(program_file("Weftlane Studio")), expected[2].second);
    EXPECT_FALSE(fs::exists(program_file("Weftlane Chat")));

    // A mark of another version rewrites them although all are there.
    touch(program_file("Weftlane Studio"));
    (void)settings.with([](wl::Settings& s) { s.shortcuts = "0.10.6"; });
    wl::update_part_shortcuts(settings, places);
    // With 0.10.6 in memory and 0.10.7 in places, Studio loses its foreign content although no
    // file was missing.
    EXPECT_EQ(*platform::load_shell_link(program_file("Weftlane Studio")), expected[2].second);
    EXPECT_EQ(mark(settings), "0.10.7");
}

// Deleting the root takes the menu folder, its parent and the pictures away; the shortcuts are
// still written, and the missing folders are made on the way.
TEST_F(Shortcuts, AMissingMenuFolderIsMadeAndFilled) {
    wl::SettingsState settings(wl::Settings{});
    fs::remove_all(root);
    wl::update_part_shortcuts(settings, places);
    for (auto name : kParts) EXPECT_TRUE(platform::load_shell_link(program_file(name))) << name;
    // An exact comparison: read, write and search for the owner and no bits for group or others.
    // The parent made along the way must have the same mode.
    EXPECT_EQ(fs::status(*places.programs).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
    EXPECT_EQ(mark_on_disk(), "0.10.7");
}

TEST_F(Shortcuts, OneFailedWriteKeepsTheMarkAndTheNextStartWritesAllThree) {
    wl::SettingsState settings(wl::Settings{});
    // A folder in the shortcut's place cannot be replaced by a file.
    fs::create_directories(program_file("Weftlane My day") / "in the way");
    wl::update_part_shortcuts(settings, places);
    // The failure on My day does not stop the other two from being written.
    EXPECT_TRUE(platform::load_shell_link(program_file("Weftlane Messenger")));
    EXPECT_TRUE(platform::load_shell_link(program_file("Weftlane Studio")));
    EXPECT_TRUE(fs::is_directory(program_file("Weftlane My day")));
    // The mark still has its starting value in memory, and no settings file appears. Storing
    // 0.10.7 here would record an incomplete set as finished.
    EXPECT_EQ(mark(settings), "");
    EXPECT_FALSE(fs::exists(*wl::settings_path()));

    fs::remove_all(program_file("Weftlane My day"));
    // Makes Studio foreign again, so that the target check below shows a rewrite of the shortcuts
    // that had succeeded, not just of the one that had failed.
    touch(program_file("Weftlane Studio"));
    wl::update_part_shortcuts(settings, places);
    for (auto name : kParts)
        EXPECT_EQ(platform::load_shell_link(program_file(name))->target, "/opt/Weftlane/weftlane-desktop") << name;
    EXPECT_EQ(mark(settings), "0.10.7");
    EXPECT_EQ(mark_on_disk(), "0.10.7");
}

// Each folder and the program path are optional. If one that a step needs is absent, that step
// does nothing: it makes no folder, writes no shortcut and sets no mark.
TEST_F(Shortcuts, NothingHappensWithoutTheFoldersOrTheProgram) {
    wl::SettingsState settings(wl::Settings{});
    // Removed so that its absence at the end proves that neither call made it.
    fs::remove_all(*places.programs);
    auto unnamed = places;
    unnamed.programs.reset();
    wl::update_part_shortcuts(settings, unnamed);
    auto no_menu_program = places;
    no_menu_program.program.reset();
    wl::update_part_shortcuts(settings, no_menu_program);
    EXPECT_FALSE(fs::exists(*places.programs));
    EXPECT_EQ(mark(settings), "");

    auto no_program = places;
    no_program.program.reset();
    // Autostart is passed as true, so a shortcut would be due here; the missing program path alone
    // holds it back, and in the next call the missing folder does.
    wl::update_startup_shortcut(settings, true, no_program);
    auto no_folder = places;
    no_folder.startup.reset();
    wl::update_startup_shortcut(settings, true, no_folder);
    EXPECT_FALSE(fs::exists(*places.startup));
}

// A broken state has no mark to compare, so the part shortcuts are written on each call, and
// nothing is saved to the settings file.
TEST_F(Shortcuts, BrokenSettingsRewriteEveryStartAndKeepTheBackgroundShortcut) {
    wl::SettingsState settings(wl::Settings{});
    (void)settings.with([](wl::Settings&) -> int { throw std::runtime_error("half-way"); });
    ASSERT_TRUE(settings.broken());
    // This first call puts the three files in place, so the rewrite after touch cannot be
    // explained by a missing file.
    wl::update_part_shortcuts(settings, places);
    touch(program_file("Weftlane Studio"));
    wl::update_part_shortcuts(settings, places);
    EXPECT_EQ(platform::load_shell_link(program_file("Weftlane Studio"))->arguments,
              (std::vector<std::string>{"--open", "studio"}));
    EXPECT_FALSE(fs::exists(*wl::settings_path()));

    wl::refresh_startup_shortcut(settings, places);
    // Background sync reads as on in a broken state, which keeps the sign-in shortcut. Autostart
    // does not count as on, or the argument would be --startup.
    EXPECT_EQ(platform::load_shell_link(startup_file())->arguments, std::vector<std::string>{"--background"});
}

// Autostart wins when both settings are on: true and true gives --startup, not --background. With
// both off, the update deletes an existing shortcut, unlike the refresh in the next test.
TEST_F(Shortcuts, TheSignInShortcutFollowsAutostartAndBackgroundSync) {
    struct Case {
        bool autostart, background;
        std::optional<std::string> argument;  // none: no shortcut
    };
    const Case cases[] = {
        {true, true, "--startup"}, {true, false, "--startup"}, {false, true, "--background"}, {false, false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.autostart) + std::to_string(c.background));
        fs::remove_all(*places.startup);  // a missing folder is made first
        wl::Settings s;
        s.autostart = c.autostart;
        s.sync_background = c.background;
        wl::SettingsState settings(s);
        if (!c.argument) {
            // What an earlier choice left is removed when the page turns both off.
            fs::create_directories(*places.startup);
            touch(startup_file());
        }
        wl::update_startup_shortcut(settings, c.autostart, places);
        auto link = platform::load_shell_link(startup_file());
        // In this case the link loaded above holds an error, as the file should be gone, so the
        // test goes on before anything reads it.
        if (!c.argument) {
            EXPECT_FALSE(fs::exists(startup_file()));
            continue;
        }
        ASSERT_TRUE(link) << link.error();
        EXPECT_EQ(*link, (ShellLink{"/opt/Weftlane/weftlane-desktop", {*c.argument}, "Weftlane",
                                    icon("com.weftlane.desktop"), "/opt/Weftlane", "com.weftlane.desktop"}));
        EXPECT_EQ(testing_support::validate_desktop_file(startup_file()), "");
    }
}

// The refresh writes the shortcut when a setting calls for it, but with both off it neither
// deletes nor changes the file, whereas update_startup_shortcut removes it.
TEST_F(Shortcuts, AStartWithBothOffLeavesTheSignInShortcutAlone) {
    struct Case {
        bool autostart, background;
        std::optional<std::string> argument;  // none: the old file stays as it was
    };
    const Case cases[] = {{true, false, "--startup"}, {false, true, "--background"}, {false, false, {}}};
    for (const auto& c : cases) {
        fs::create_directories(*places.startup);
        touch(startup_file());
        wl::Settings s;
        s.autostart = c.autostart;
        s.sync_background = c.background;
        wl::SettingsState settings(s);
        wl::refresh_startup_shortcut(settings, places);
        auto link = platform::load_shell_link(startup_file());
        ASSERT_TRUE(link) << link.error();
        // With both off, the foreign file from touch must still be there, and its Exec=x line has
        // no arguments; hence the empty list here and the target x below.
        EXPECT_EQ(link->arguments, c.argument ? std::vector<std::string>{*c.argument} : std::vector<std::string>{})
            << c.autostart << c.background;
        EXPECT_EQ(link->target, c.argument ? "/opt/Weftlane/weftlane-desktop" : "x");
    }
}

// Needs XDG_DATA_HOME and XDG_CONFIG_HOME set by whatever runs the test, since the expected paths
// are built straight from them.
TEST(ShortcutPlaces, TheDesktopsFoldersWhenNoWindowsFolderIsSet) {
    // APPDATA names no folder here: the menu and sign-in folders are the desktop's own.
    unsetenv("APPDATA");
    auto places = wl::shortcut_places();
    EXPECT_EQ(places.programs, fs::path(std::getenv("XDG_DATA_HOME")) / "applications");
    EXPECT_EQ(places.startup, fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart");
    // Run from the build (this program's folder): itself, and the pictures beside it.
    ASSERT_TRUE(places.program);
    // On Linux this link names the running executable, here the test program itself, so the
    // expected path does not depend on where the build lies.
    EXPECT_EQ(places.program, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(places.icons, places.program->parent_path() / "icons");
    EXPECT_EQ(places.version, "0.10.7");
}

}  // namespace
