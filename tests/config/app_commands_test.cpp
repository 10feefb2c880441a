#include "config/app_commands.h"

#include <gtest/gtest.h>

#include <map>

using namespace wl::config;

// The table is the only list of the commands: its classes must add up to what pages were
// granted before the table held them.
TEST(AppCommands, ClassesOfTheFortySixCommands) {
    std::map<RunMode, int> runs;
    std::map<CommandAccess, int> access;
    for (const auto& c : kAppCommands) {
        ++runs[c.run];
        ++access[c.access];
    }
    EXPECT_EQ(runs[RunMode::inline_], 14);
    EXPECT_EQ(runs[RunMode::wrapper], 28);
    EXPECT_EQ(runs[RunMode::task], 4);
    EXPECT_EQ(access[CommandAccess::local_only], 8);
    EXPECT_EQ(access[CommandAccess::runtime_rule], 16);
    EXPECT_EQ(access[CommandAccess::platform_pages], 22);
    static_assert(app_command_index("browser_signin") == 0);
    static_assert(app_command_index("sync_window") == kAppCommands.size() - 1);
}
