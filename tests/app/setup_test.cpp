// Key registration at setup: the fallback assistant key and the exact lines a refused key
// leaves on standard error.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/setup.h"

namespace {

TEST(SetupKeys, FallbacksAndErrorLines) {
    struct Case {
        std::set<std::string> taken;
        std::vector<std::string> registered;
        std::vector<std::string> lines;
    };
    const std::string both =
        "[weftlane] Ctrl+Alt+G and Ctrl+Alt+J are taken by other programs; no Assistant key: held: ctrl+alt+j\n";
    const std::string capture =
        "[weftlane] ctrl+shift+q is taken by another program; no screen capture key: held: ctrl+shift+q\n";
    const Case cases[] = {
        {{}, {"ctrl+alt+g", "ctrl+shift+q"}, {}},
        {{"ctrl+alt+g"}, {"ctrl+alt+j", "ctrl+shift+q"}, {}},
        {{"ctrl+alt+g", "ctrl+alt+j"}, {"ctrl+shift+q"}, {both}},
        {{"ctrl+shift+q"}, {"ctrl+alt+g"}, {capture}},
        {{"ctrl+alt+g", "ctrl+alt+j", "ctrl+shift+q"}, {}, {both, capture}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> registered, lines, tried;
        wl::register_keys(
            [&](std::string_view key) -> std::expected<void, std::string> {
                tried.emplace_back(key);
                if (c.taken.contains(std::string(key))) return std::unexpected("held: " + std::string(key));
                registered.emplace_back(key);
                return {};
            },
            [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(registered, c.registered);
        EXPECT_EQ(lines, c.lines);
        // ctrl+alt+j is only a fallback.
        EXPECT_EQ(std::count(tried.begin(), tried.end(), "ctrl+alt+j"), c.taken.contains("ctrl+alt+g") ? 1 : 0);
    }
}

}  // namespace
