/*
 * Checks the shortcut parser through two tables: texts that must give a modifier mask plus an X11
 * keysym, and texts that must be refused with an exact message. Each row goes through
 * fw::parse_shortcut on its own, so rows share no state and their order does not matter. The text
 * of the row is streamed into each check to show which one failed.
 */
#include "framework/global_shortcuts.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <string_view>

TEST(ShortcutText, ParsesModifiersAndKeys) {
    using fw::ParsedShortcut;
    constexpr unsigned ctrl = fw::shortcut_ctrl, alt = fw::shortcut_alt, shift = fw::shortcut_shift,
                       super = fw::shortcut_super;
    struct Case {
        std::string_view text;
        ParsedShortcut want;
    };
    // Modifier order and letter case do not count: "SHIFT+ctrl+Q" gives ctrl | shift with XK_q,
    // the lower-case keysym. "meta" sets the same bit as "super", blanks around a part are
    // dropped, and "F24" alone is valid with mask 0.
    const Case cases[] = {
        {"ctrl+alt+g", {ctrl | alt, XK_g}},
        {"ctrl+shift+q", {ctrl | shift, XK_q}},
        {"Control+Alt+G", {ctrl | alt, XK_g}},
        {"SHIFT+ctrl+Q", {ctrl | shift, XK_q}},
        {"super+space", {super, XK_space}},
        {"meta+Return", {super, XK_Return}},
        {"alt+F4", {alt, XK_F4}},
        {"ctrl+f12", {ctrl, XK_F12}},
        {"F24", {0, XK_F24}},
        {"shift+f35", {shift, XK_F35}},
        {"ctrl+7", {ctrl, XK_7}},
        {" ctrl + alt + j ", {ctrl | alt, XK_j}},
        {"ctrl+esc", {ctrl, XK_Escape}},
        {"ctrl+PageDown", {ctrl, XK_Page_Down}},
        {"ctrl+minus", {ctrl, XK_minus}},
        {"alt+KP_Add", {alt, XK_KP_Add}},
    };
    for (const auto& c : cases) {
        auto got = fw::parse_shortcut(c.text);
        // Must stop the test on failure, since the next lines dereference got.
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(got->modifiers, c.want.modifiers) << c.text;
        EXPECT_EQ(got->keysym, c.want.keysym) << c.text;
    }
}

TEST(ShortcutText, RefusesWhatIsNoCombination) {
    struct Case {
        std::string_view text, error;
    };
    // The part after the last plus must be a key and those before it modifiers, so "g+h" fails on
    // "g" although g is a key elsewhere. "control" and "ctrl" count as one modifier when repeats
    // are looked for. F35 is the highest function key taken, so F36 is refused, as are F0 and the
    // zero-padded f01.
    const Case cases[] = {
        {"", "empty shortcut"},
        {"   ", "empty shortcut"},
        {"ctrl+alt", "shortcut \"ctrl+alt\" has no key"},
        {"ctrl+", "shortcut \"ctrl+\" has an empty part"},
        {"+g", "shortcut \"+g\" has an empty part"},
        {"ctrl++g", "shortcut \"ctrl++g\" has an empty part"},
        {"ctrl+ctrl+g", "modifier \"ctrl\" given twice"},
        {"control+ctrl+g", "modifier \"ctrl\" given twice"},
        {"hyper+g", "unknown modifier \"hyper\""},
        {"g+h", "unknown modifier \"g\""},
        {"ctrl+alt+gg", "unknown key \"gg\""},
        {"ctrl+F0", "unknown key \"F0\""},
        {"ctrl+F36", "unknown key \"F36\""},
        {"ctrl+f01", "unknown key \"f01\""},
        {"ctrl+Shift_L", "unknown key \"Shift_L\""},
        {"ctrl+é", "unknown key \"é\""},
    };
    for (const auto& c : cases) {
        auto got = fw::parse_shortcut(c.text);
        // error() may be read only when no value is held, hence the assert first.
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}
