// The command line kept for later readers.
#include <gtest/gtest.h>

#include "app/run.h"

namespace {

TEST(Arguments, AreKeptAsGiven) {
    const char* argv[] = {"weftlane-desktop", "--open", "chat", "a b", ""};
    wl::set_arguments(5, const_cast<char**>(argv));
    EXPECT_EQ(wl::arguments(), (std::vector<std::string>{"weftlane-desktop", "--open", "chat", "a b", ""}));
}

}  // namespace
