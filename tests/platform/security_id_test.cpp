/*
 * Checks the text ids made from a uid and a machine string. A table of pairs tests the shape,
 * repeatability and distinctness, one pinned value guards the derivation itself, and the call
 * without arguments must end in the uid of the running process.
 */
#include "platform/security_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unistd.h>

TEST(SecurityId, StablePerUserAndMachineAndDistinctOtherwise) {
    const std::regex shape(R"(S-1-5-21-(\d{1,10})-(\d{1,10})-(\d{1,10})-(\d+))");
    struct Case { uid_t uid; std::string machine; };
    const Case cases[] = {{0, "a1b2"}, {1000, "a1b2"}, {1001, "a1b2"}, {1000, "c3d4"}, {1000, ""}, {4294967294u, "a1b2"}};
    std::set<std::string> seen;
    for (const auto& c : cases) {
        auto sid = platform::user_sid(c.uid, c.machine);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sid, m, shape)) << sid;
        // Ten digits can spell 9999999999, which the pattern accepts, so the 32-bit limit is
        // checked apart, parsed as 64 bits.
        for (int i = 1; i <= 3; ++i) EXPECT_LE(std::stoull(m[i]), 4294967295ull) << sid;
        EXPECT_EQ(m[4], std::to_string(c.uid)) << sid;
        EXPECT_EQ(platform::user_sid(c.uid, c.machine), sid);
        seen.insert(sid.substr(0, sid.rfind('-')));  // the machine part alone differs too
    }
    // Six pairs must give six different prefixes, so 1000 and 1001 on "a1b2" differ before the uid
    // is even appended.
    EXPECT_EQ(seen.size(), std::size(cases));
    // A fixed value: the derivation must not change between versions, or stored ids break.
    EXPECT_EQ(platform::user_sid(1000, "0123456789abcdef0123456789abcdef"),
              "S-1-5-21-2435577096-2808852233-1849194856-1000");
    auto mine = platform::current_user_sid();
    EXPECT_TRUE(mine.ends_with("-" + std::to_string(getuid()))) << mine;
    EXPECT_EQ(platform::current_user_sid(), mine);
}
