/*
 * Writes program shortcuts as desktop entry files and checks them from three sides. A table of
 * awkward links is saved, validated and loaded back for equality; one of them is launched through
 * GIO, and a recorder program reports the arguments it really received. The last test covers links
 * that must not be saved, files that must not load, and deletion. The table's order matters,
 * because the launch test picks a link by index and one description matches a numbered file name.
 */
#include "platform/known_folders.h"
#include "platform/shell_link.h"
#include "platform/desktop_file_validate.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using testing_support::validate_desktop_file;

// The space in the folder name makes the target itself need quoting, not just the arguments.
const fs::path kProgram = "/opt/Our App/bin/app";

// Links that strain quoting and escaping: blanks, quotes, dollar signs, backslashes, percent
// codes, an empty argument and text beyond ASCII. Keep the second in place for the launch test,
// and the fourth for its description "Link 4", which equals the name the round trip gives its
// file.
std::vector<platform::ShellLink> tricky_links() {
    return {
        {kProgram, {"--open", "chat"}, "Our App Messenger", "/opt/Our App/icons/chat.png", "/opt/Our App/bin",
         "com.example.app.chat"},
        {"/usr/bin/prog", {"a b", "say \"hi\"", "it's", "$HOME", "${x}", "back\\slash", "`id`", "100%", "%f",
                           "%%", "", "semi;colon", "#hash", "a=b", "tab-less ~ * ? ( ) < > | &", "Ünïcödé ✓"},
         "  two leading blanks \\ and a backslash", "", "", ""},
        {"/usr/bin/plain", {}, "", "", "", ""},
        {"/usr/bin/named", {"-x"}, "Link 4", "", "", ""},  // the description is the file's name
    };
}

TEST(ShellLink, ValidEntriesWhoseArgumentsSurviveALoad) {
    auto folder = platform::start_menu_programs();
    ASSERT_TRUE(folder);
    fs::create_directories(*folder);
    int n = 0;
    for (const auto& link : tricky_links()) {
        // The counter rises before use, so the files run from "Link 1" to "Link 4".
        auto file = *folder / ("Link " + std::to_string(++n) + std::string(platform::kShellLinkExtension));
        ASSERT_TRUE(platform::save_shell_link(file, link)) << file;
        EXPECT_EQ(validate_desktop_file(file), "") << file;
        auto back = platform::load_shell_link(file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, link) << file;
    }
}

TEST(ShellLink, TheDesktopStartsTheProgramWithTheExactArguments) {
    const fs::path root = std::getenv("WL_TEST_ROOT");
    const fs::path record = root / "link-record.jsonl";
    // The launched program inherits this environment, which is how the recorder learns where to
    // write.
    setenv("WL_RECORD_FILE", record.c_str(), 1);
    auto link = tricky_links()[1];
    // Just the target changes; the difficult arguments stay as they are and have to pass through
    // GIO's own parsing of the Exec line.
    link.target = fs::path(std::getenv("WL_FAKES_BIN")) / "wl-open-recorder";
    const auto file = root / "start.desktop";
    ASSERT_TRUE(platform::save_shell_link(file, link));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
    g_object_unref(info);
    std::string line;
    // The launch returns without waiting for the program, so the record is polled for up to ten
    // seconds. The file is reopened in each round because it may not exist yet.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         line.empty() && std::chrono::steady_clock::now() < until;) {
        std::ifstream in(record);
        std::getline(in, line);
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(nlohmann::json::parse(line).get<std::vector<std::string>>(), link.arguments);
}

TEST(ShellLink, RefusalsAndDeletion) {
    const fs::path root = std::getenv("WL_TEST_ROOT");
    const auto file = root / "x.desktop";
    struct Bad { platform::ShellLink link; std::string error; };
    const Bad bad[] = {
        {{"", {"--a"}, "d", "", "", ""}, "the shortcut has no target"},
        {{"/bin/p", {"line\nbreak"}, "", "", "", ""}, "a shortcut text holds a control character"},
        {{"/bin/p", {}, "tab\there", "", "", ""}, "a shortcut text holds a control character"},
    };
    for (const auto& b : bad) {
        auto r = platform::save_shell_link(file, b.link);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), b.error);
        // A refused link must leave nothing behind. The check works because no earlier step has
        // created this file.
        EXPECT_FALSE(fs::exists(file));
    }
    struct Unreadable { std::string text, error; };
    // The second text has the right keys but no group header, and the fourth has an Exec of blanks
    // alone.
    const Unreadable unreadable[] = {
        {"[Desktop Entry]\nType=Link\nName=x\nURL=https://x.test\n", "not a program shortcut"},
        {"Type=Application\nExec=/bin/p\n", "not a program shortcut"},
        {"[Desktop Entry]\nType=Application\nName=x\nExec=\"/bin/p\n", "the shortcut's command line has an unclosed quote"},
        {"[Desktop Entry]\nType=Application\nName=x\nExec=  \n", "the shortcut has no target"},
    };
    for (const auto& u : unreadable) {
        // Opening truncates, so each text replaces the one before, and the temporary stream closes
        // at the end of the statement, before the load.
        std::ofstream(file) << u.text;
        auto r = platform::load_shell_link(file);
        ASSERT_FALSE(r) << u.text;
        EXPECT_EQ(r.error(), u.error) << u.text;
    }
    // The last unreadable text is still on disk, so the first deletion has a file to remove and
    // the second finds none.
    ASSERT_TRUE(platform::delete_shell_link(file));
    EXPECT_FALSE(fs::exists(file));
    auto again = platform::delete_shell_link(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
    auto missing = platform::load_shell_link(file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
