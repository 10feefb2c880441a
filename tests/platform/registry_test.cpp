#include "platform/registry.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using wl::test_support::read_file;

using wl::test_support::fresh_folder;

TEST(UserRegistry, ValuesRoundTripAndSurviveARestart) {
    const auto folder = fresh_folder("roundtrip");
    struct Case { std::string key, name, data; };
    const Case cases[] = {
        {R"(Software\Classes\*\shell\Verb)", "MUIVerb", "Keep \u2026 on this device"},
        {R"(Software\Classes\*\shell\Verb)", "AppliesTo", R"(System.ItemPathDisplay:~<"/home/u/Sync")"},
        {R"(Software\Classes\*\shell\Verb\command)", "", R"("/opt/app" --sync-keep always "%1")"},
        {R"(Software\Classes\*\shell\Menu)", "SubCommands", ""},
        {R"(Software\Ünïcode\Kéy)", "Näme", "wert\ttab\nline"},
    };
    {
        platform::UserRegistry reg(folder);
        for (const auto& c : cases) ASSERT_TRUE(reg.set_string(c.key, c.name, c.data)) << c.key << "|" << c.name;
        for (const auto& c : cases) EXPECT_EQ(reg.get_string(c.key, c.name), c.data) << c.key << "|" << c.name;
    }
    platform::UserRegistry again(folder);
    for (const auto& c : cases) EXPECT_EQ(again.get_string(c.key, c.name), c.data) << c.key << "|" << c.name;
    // The next start writes the same values again: the file is left as it is (a write would
    // replace it with a new one), and a changed value is still written.
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(again.file().c_str(), &st), 0);
        return st.st_ino;
    };
    const auto before = inode();
    for (const auto& c : cases) ASSERT_TRUE(again.set_string(c.key, c.name, c.data));
    EXPECT_EQ(inode(), before);
    ASSERT_TRUE(again.set_string(cases[0].key, cases[0].name, "changed"));
    EXPECT_NE(inode(), before);
    EXPECT_EQ(platform::UserRegistry(folder).get_string(cases[0].key, cases[0].name), "changed");
    // The file holds nothing but the tree: no temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(UserRegistry, KeyPathsAndNamesIgnoreLetterCase) {
    const auto folder = fresh_folder("case");
    platform::UserRegistry reg(folder);
    ASSERT_TRUE(reg.set_string(R"(Software\Clients\Browser\shell\open\command)", "", "first"));
    ASSERT_TRUE(reg.set_string(R"(SOFTWARE\clients\BROWSER\Shell\Open\Command)", "", "second"));
    ASSERT_TRUE(reg.set_string(R"(Software\Ä)", "Icon", "upper"));
    EXPECT_EQ(reg.get_string(R"(software\clients\browser\shell\open\command)", ""), "second");
    EXPECT_EQ(reg.get_string(R"(software\ä)", "ICON"), "upper");
    struct Miss { std::string key, name; };
    const Miss misses[] = {
        {R"(Software\Clients\Browser\shell\open)", ""},             // a key above holds no value
        {R"(Software\Clients\Browser\shell\open\command)", "x"},   // another name
        {R"(Software\Clients\Browser\shell\open\command\)", ""},   // another path
        {"", ""},
    };
    for (const auto& m : misses) EXPECT_EQ(reg.get_string(m.key, m.name), std::nullopt) << m.key << "|" << m.name;
    // One key in the file, spelled as it was first made.
    const auto text = read_file(reg.file());
    EXPECT_NE(text.find(R"(Software\\Clients\\Browser\\shell\\open\\command)"), std::string::npos) << text;
    EXPECT_EQ(text.find("SOFTWARE"), std::string::npos) << text;
}

TEST(UserRegistry, AFailedWriteLeavesTheEarlierFileAndValues) {
    const auto folder = fresh_folder("fail");
    platform::UserRegistry reg(folder);
    ASSERT_TRUE(reg.set_string(R"(Software\A)", "v", "kept"));
    const auto before = read_file(reg.file());

    // A folder where the temporary file would go makes the write fail whoever runs the test.
    fs::create_directory(reg.file().string() + ".tmp");
    auto r = reg.set_string(R"(Software\A)", "v", "lost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    auto added = reg.set_string(R"(Software\B)", "w", "new");
    ASSERT_FALSE(added);
    EXPECT_EQ(read_file(reg.file()), before);
    EXPECT_EQ(reg.get_string(R"(Software\A)", "v"), "kept");
    EXPECT_EQ(reg.get_string(R"(Software\B)", "w"), std::nullopt);
    EXPECT_EQ(platform::UserRegistry(folder).get_string(R"(Software\A)", "v"), "kept");

    fs::remove(reg.file().string() + ".tmp");
    ASSERT_TRUE(reg.set_string(R"(Software\B)", "w", "new"));
    EXPECT_EQ(platform::UserRegistry(folder).get_string(R"(Software\B)", "w"), "new");
}

TEST(UserRegistry, MissingOrDamagedFileReadsAsEmpty) {
    const std::string damaged[] = {"", "{", "[1,2]", R"({"keys":{"K":{"v":7}}})", "\xEF\xBB\xBF{}garbage"};
    for (const auto& text : damaged) {
        const auto folder = fresh_folder("damaged");
        std::ofstream(folder / platform::kRegistryFileName, std::ios::binary) << text;
        platform::UserRegistry reg(folder);
        EXPECT_EQ(reg.get_string("K", "v"), std::nullopt) << text;
        ASSERT_TRUE(reg.set_string("K", "v", "x")) << text;
        EXPECT_EQ(platform::UserRegistry(folder).get_string("k", "V"), "x") << text;
    }
    platform::UserRegistry none(fresh_folder("none"));
    EXPECT_EQ(none.get_string("K", ""), std::nullopt);
}

}  // namespace

// A browser's registered command is its application entry's Exec line, found where the
// desktop looks: the user's own entries first, then each system data folder in order.
TEST(UserRegistry, ABrowsersCommandComesFromItsApplicationEntry) {
    const auto root = fresh_folder("browser-entry");
    const fs::path home_apps = root / "home/applications", first = root / "first", second = root / "second";
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "weft-browser") << "#!/bin/sh\n";
    fs::permissions(bin / "weft-browser", fs::perms::owner_all);
    struct Env {
        std::string name, old;
        bool had;
        Env(const char* n, const std::string& v) : name(n), had(std::getenv(n) != nullptr) {
            if (had) old = std::getenv(n);
            setenv(n, v.c_str(), 1);
        }
        ~Env() { had ? (void)setenv(name.c_str(), old.c_str(), 1) : (void)unsetenv(name.c_str()); }
    };
    Env data("XDG_DATA_HOME", (root / "home").string());
    Env dirs("XDG_DATA_DIRS", (root / "first").string() + ":relative/ignored:" + (root / "second").string());
    Env path("PATH", bin.string() + ":/usr/bin:/bin");
    auto entry = [](const fs::path& folder, const std::string& exec) {
        fs::create_directories(folder / "applications");
        std::ofstream(folder / "applications/weftlane-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Weftlane browser\nExec=" << exec << "\n";
    };
    fs::create_directories(root / "settings");
    platform::UserRegistry reg(root / "settings");
    const std::string key = R"(Software\Clients\StartMenuInternet\WeftlaneBrowser\shell\open\command)";
    EXPECT_EQ(reg.get_string(key, ""), std::nullopt);  // nothing installed
    // A value in the client's own file is not a browser the desktop knows.
    ASSERT_TRUE(reg.set_string(key, "", "\"/opt/written/by/hand\""));
    EXPECT_EQ(reg.get_string(key, ""), std::nullopt);

    entry(second, "\"/opt/Weft Lane/browser\" --new-window %u");
    EXPECT_EQ(reg.get_string(key, ""), "\"/opt/Weft Lane/browser\" --new-window %u");
    entry(first, "weft-browser %U");  // a bare name is the program of that name in PATH
    EXPECT_EQ(reg.get_string(key, ""), "\"" + (bin / "weft-browser").string() + "\" %U");
    EXPECT_EQ(reg.get_string(R"(SOFTWARE\clients\StartMenuInternet\WeftlaneBrowser\Shell\Open\Command)", ""),
              "\"" + (bin / "weft-browser").string() + "\" %U");
    entry(root / "home", "/home/own/browser");
    EXPECT_EQ(reg.get_string(key, ""), "\"/home/own/browser\"");
    // Only the command is answered, and only for a plain client name.
    EXPECT_EQ(reg.get_string(key, "other"), std::nullopt);
    EXPECT_EQ(reg.get_string(R"(Software\Clients\StartMenuInternet\..\x\shell\open\command)", ""), std::nullopt);
    EXPECT_EQ(reg.get_string(R"(Software\Clients\StartMenuInternet\\shell\open\command)", ""), std::nullopt);
}
