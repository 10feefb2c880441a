#include "commands/names.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <set>

using namespace wl::commands;
using namespace std::string_literals;
using wl::commands::testing::Harness;

namespace {

std::vector<std::string> all_names() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kCommandCount; ++i) names.emplace_back(command_name(static_cast<Command>(i)));
    return names;
}

}  // namespace

TEST(CommandNames, EveryCommandIsFoundByItsOwnName) {
    std::set<std::string> distinct;
    int tasks = 0, inline_ = 0;
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        auto c = static_cast<Command>(i);
        std::string name(command_name(c));
        distinct.insert(name);
        EXPECT_EQ(find_command(name), c) << name;
        EXPECT_GE(name.size(), 6u) << name;
        EXPECT_LE(name.size(), 19u) << name;
        EXPECT_NE(name.size(), 17u) << name;
        tasks += run_mode(c) == RunMode::task;
        inline_ += run_mode(c) == RunMode::inline_;
    }
    EXPECT_EQ(distinct.size(), 46u);
    EXPECT_EQ(tasks, 4);
    EXPECT_EQ(inline_, 14);
}

TEST(CommandNames, DispatcherHandlesAllAndOnlyTheCommands) {
    Harness h;
    for (const auto& name : all_names()) {
        // Every command answers once, whatever its body (even with no runtime for tasks).
        EXPECT_NE(h.call(name, "{}").rfind("answered", 0), 0u) << name;
        EXPECT_NE(h.call(name, "{}"), "unhandled") << name;
    }

    std::vector<std::string> not_commands = {
        "", "NOTIFY", "Notify", "notify ", " notify", "lf_infos", "lf_info\0"s, "lf_inf", "sync_now_",
        "plugin:app|version", "lf-info", "open_par", "sync_set_backgrounds",
    };
    // Length 17: one letter more than every 16-byte name, one less than every 18-byte name,
    // and two less than the 19-byte one.
    for (const auto& name : all_names()) {
        if (name.size() == 16) not_commands.push_back(name + "s");
        if (name.size() == 18) not_commands.push_back(name.substr(0, 17));
        if (name.size() == 19) not_commands.push_back(name.substr(0, 17));
    }
    not_commands.push_back(std::string(17, 'x'));
    for (const auto& name : not_commands) {
        EXPECT_FALSE(find_command(name).has_value()) << name;
        EXPECT_EQ(h.call(name, "{}"), "unhandled") << name;
    }
}
