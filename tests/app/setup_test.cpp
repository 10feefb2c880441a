// Key registration at setup: the fallback assistant key and the exact lines a refused key
// leaves on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/setup.h"
#include "framework/global_shortcuts.h"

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

// A session without an X11 display (Wayland alone, or none): the keys are missing for that
// reason, and no other program is blamed.
TEST(SetupKeys, WithoutAnX11DisplayTheLinesNameTheSession) {
    const std::vector<std::string> want = {
        "[weftlane] no Assistant key: global shortcuts need an open X11 display\n",
        "[weftlane] no screen capture key: global shortcuts need an open X11 display\n",
    };
    // The facility itself, made where there is no display at all.
    fw::GlobalShortcuts keys([](const std::string&, fw::ShortcutState) {});
    std::vector<std::string> lines;
    wl::register_keys([&](std::string_view key) { return keys.register_shortcut(key); },
                      [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, want);

    // Each line follows its own key's cause: keys held by other programs keep their line.
    lines.clear();
    wl::register_keys(
        [&](std::string_view key) -> std::expected<void, std::string> {
            if (key == "ctrl+shift+q") return std::unexpected(std::string(fw::kShortcutsNeedX11));
            return std::unexpected("held: " + std::string(key));
        },
        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[weftlane] Ctrl+Alt+G and Ctrl+Alt+J are taken by other programs; no Assistant key: held: "
                         "ctrl+alt+j\n",
                         want[1],
                     }));
}

// A Wayland session gives no program such keys: both are missing for that one cause, which is
// said once, and no other program is blamed.
TEST(SetupKeys, InAWaylandSessionOneLineSaysWhyThereAreNoKeys) {
    const char* before = std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    // Made where the toolkit has no display, as when it could not reach the compositor.
    fw::GlobalShortcuts keys([](const std::string&, fw::ShortcutState) {});
    std::vector<std::string> lines;
    wl::register_keys([&](std::string_view key) { return keys.register_shortcut(key); },
                      [&](const std::string& line) { lines.push_back(line); });
    if (saved) ::setenv("WAYLAND_DISPLAY", saved->c_str(), 1);
    else ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(lines, std::vector<std::string>{"[weftlane] no Assistant key and no screen capture key: a Wayland "
                                              "session lets no program take keys for the whole desktop\n"});
}

}  // namespace
