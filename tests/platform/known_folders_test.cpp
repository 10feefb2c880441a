/*
 * Sets five environment variables row by row and checks which folder each of four lookups derives
 * from them, then restores the environment. An empty value counts as unset, and a relative XDG
 * path gives way to the default under HOME. Without HOME there is no default, so the answer is
 * nullopt.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

namespace {

// Its own program: it changes the environment, which no other thread may read meanwhile.
TEST(KnownFolders, EnvironmentFirstThenBaseDirectoryDefaults) {
    struct Case {
        const char *appdata, *profile, *home, *config, *data;
        std::optional<fs::path> roaming, profile_dir, programs, startup;
    };
    // APPDATA outranks XDG_CONFIG_HOME for the roaming folder only: the first row expects
    // /w/AppData/Roaming next to /c/autostart.
    const Case cases[] = {
        {"/w/AppData/Roaming", "/w/Users/u", "/home/u", "/c", "/d", "/w/AppData/Roaming", "/w/Users/u",
         "/d/applications", "/c/autostart"},
        {nullptr, nullptr, "/home/u", nullptr, nullptr, "/home/u/.config", "/home/u",
         "/home/u/.local/share/applications", "/home/u/.config/autostart"},
        {"", "", "/home/u", "relative/config", "", "/home/u/.config", "/home/u",
         "/home/u/.local/share/applications", "/home/u/.config/autostart"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {nullptr, nullptr, nullptr, "/c", "/d", "/c", std::nullopt, "/d/applications", "/c/autostart"},
    };
    // Null removes the variable and "" sets it empty, so the rows can test both.
    auto put = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    // These three must be set when the program starts, as a std::string cannot be made from null.
    const std::string saved[] = {std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"), std::getenv("XDG_DATA_HOME")};
    int row = 0;
    for (const auto& c : cases) {
        put("APPDATA", c.appdata);
        put("USERPROFILE", c.profile);
        put("HOME", c.home);
        put("XDG_CONFIG_HOME", c.config);
        put("XDG_DATA_HOME", c.data);
        EXPECT_EQ(platform::roaming_app_data(), c.roaming) << row;
        EXPECT_EQ(platform::profile_folder(), c.profile_dir) << row;
        EXPECT_EQ(platform::start_menu_programs(), c.programs) << row;
        EXPECT_EQ(platform::startup_folder(), c.startup) << row;
        ++row;
    }
    unsetenv("APPDATA");
    unsetenv("USERPROFILE");
    setenv("HOME", saved[0].c_str(), 1);
    setenv("XDG_CONFIG_HOME", saved[1].c_str(), 1);
    setenv("XDG_DATA_HOME", saved[2].c_str(), 1);
}

}  // namespace
