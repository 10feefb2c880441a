// Where the running program is started from again and finds its pictures: an install's
// stable program while that leads into the same install (also once an update has turned
// `current` to another version), else the program itself with the pictures beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/program.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path prefix, versions, program;
};

// PREFIX/LIB/weftlane/0.10.7/weftlane-desktop with `current` and the stable link, as an
// install lays them out.
Tree install(const std::string& name, const fs::path& lib) {
    Tree t;
    t.prefix = fs::canonical(std::getenv("HOME")) / name;
    t.versions = t.prefix / lib / "weftlane";
    t.program = t.versions / "0.10.7/weftlane-desktop";
    fs::create_directories(t.program.parent_path());
    std::ofstream(t.program) << "program";
    fs::create_directory_symlink("0.10.7", t.versions / "current");
    fs::create_directories(t.prefix / "bin");
    fs::create_symlink(fs::path("..") / lib / "weftlane/current/weftlane-desktop", t.prefix / "bin/weftlane-desktop");
    return t;
}

void turn_current(const Tree& t, const std::string& version) {
    fs::remove(t.versions / "current");
    fs::create_directory_symlink(version, t.versions / "current");
}

TEST(ProgramPlaces, AnInstallNamesItsStableProgramAndSharedIcons) {
    struct Case {
        const char* name;
        fs::path lib, to_bin;
    };
    for (const Case& c : {Case{"one-part", "lib", "../../../bin"},
                          Case{"two-parts", "lib/x86_64-linux-gnu", "../../../../bin"}}) {
        SCOPED_TRACE(c.name);
        const Tree t = install(c.name, c.lib);
        const wl::InstallPaths paths{c.to_bin, c.to_bin.parent_path() / "share"};
        const auto installed = [&] {
            auto p = wl::program_places(t.program, paths);
            EXPECT_EQ(p.program, t.program);
            return p;
        };
        auto p = installed();
        EXPECT_EQ(p.launch, t.prefix / "bin/weftlane-desktop");
        EXPECT_EQ(p.icons, t.prefix / "share/icons");

        // An update has put 0.10.8 beside it and turned `current`; this one still runs.
        fs::create_directories(t.versions / "0.10.8");
        std::ofstream(t.versions / "0.10.8/weftlane-desktop") << "newer";
        turn_current(t, "0.10.8");
        p = installed();
        EXPECT_EQ(p.launch, t.prefix / "bin/weftlane-desktop");
        EXPECT_EQ(p.icons, t.prefix / "share/icons");

        // A link that leads nowhere, or to another program: the program itself.
        turn_current(t, "0.10.9");
        p = installed();
        EXPECT_EQ(p.launch, t.program);
        EXPECT_EQ(p.icons, t.program.parent_path() / "icons");
        const fs::path other = fs::canonical(std::getenv("HOME")) / c.name / "elsewhere/weftlane/0.10.7/weftlane-desktop";
        fs::create_directories(other.parent_path());
        std::ofstream(other) << "other";
        fs::remove(t.prefix / "bin/weftlane-desktop");
        fs::create_symlink(other, t.prefix / "bin/weftlane-desktop");
        EXPECT_EQ(installed().launch, t.program);
        fs::remove(t.prefix / "bin/weftlane-desktop");
        EXPECT_EQ(installed().launch, t.program);
    }
}

TEST(ProgramPlaces, ABuildFolderNamesTheProgramAndTheIconsBesideIt) {
    const fs::path build = fs::path(std::getenv("HOME")) / "src/build/default";
    fs::create_directories(build);
    std::ofstream(build / "weftlane-desktop") << "program";
    const auto p = wl::program_places(build / "weftlane-desktop", wl::install_paths());
    EXPECT_EQ(p.launch, build / "weftlane-desktop");
    EXPECT_EQ(p.icons, build / "icons");

    // This test program is run from its build folder too.
    auto running = wl::running_program_places();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->launch, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(wl::launch_program_path(), running->launch);
}

}  // namespace
