/*
 * Checks that creating a folder path gives new folders mode 0700 and leaves the mode of existing
 * ones alone. It then repeats the call on a finished path and tries paths blocked by a file.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(UserFolders, MadePrivateWhileExistingOnesKeepTheirMode) {
    const fs::path root = fs::path(std::getenv("WL_TEST_ROOT")) / "user-folders";
    fs::create_directories(root / "shared");
    // Set explicitly, because the process umask may have narrowed the mode at creation.
    fs::permissions(root / "shared", fs::perms(0755));
    std::ofstream(root / "file") << "x";
    // A failed stat gives 0, so a folder that was not made fails the comparison with 0700.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    ASSERT_TRUE(platform::create_user_folders(root / "shared/.local/share/applications"));
    EXPECT_EQ(mode(root / "shared"), 0755u);
    for (const char* made : {"shared/.local", "shared/.local/share", "shared/.local/share/applications"})
        EXPECT_EQ(mode(root / made), 0700u) << made;
    EXPECT_TRUE(platform::create_user_folders(root / "shared/.local/share/applications"));  // there already

    // The file blocks the path first as a parent and then as the final name.
    auto in_the_way = platform::create_user_folders(root / "file/below");
    ASSERT_FALSE(in_the_way);
    EXPECT_NE(in_the_way.error().find("Not a directory"), std::string::npos) << in_the_way.error();
    auto is_a_file = platform::create_user_folders(root / "file");
    ASSERT_FALSE(is_a_file);
    EXPECT_NE(is_a_file.error().find("Not a directory"), std::string::npos) << is_a_file.error();
}

}  // namespace
