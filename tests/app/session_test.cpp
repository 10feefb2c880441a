/*
 * Checks the rules behind the remembered list of open parts: when it changes, which parts a start
 * opens from it, and where the main window reopens. Most of these functions take their state as
 * arguments; the quit flag is the exception, being shared by the whole process.
 */
#include "app/session.h"

#include <gtest/gtest.h>

using namespace wl;
using V = std::vector<std::string>;

TEST(Session, RecordsOpenAndClosedPartsOnlyInSeparateModeBeforeQuit) {
    struct Case {
        V before;
        std::string_view label;
        bool open, separate, quitting;
        V after;
        bool changed;
    };
    // Opening appends a part once, at the end; closing removes every repeat, so chat, main, chat
    // becomes main. The result is true only if the list really changed.
    const Case cases[] = {
        {{}, "chat", true, true, false, {"chat"}, true},
        {{"chat"}, "chat", true, true, false, {"chat"}, false},  // brought forward again
        {{"main", "chat"}, "day", true, true, false, {"main", "chat", "day"}, true},
        {{"chat", "main", "chat"}, "chat", false, true, false, {"main"}, true},
        {{"main"}, "day", false, true, false, {"main"}, false},
        {{}, "chat", true, false, false, {}, false},
        {{"chat"}, "chat", false, false, false, {"chat"}, false},
        {{"chat", "day"}, "main", true, true, true, {"chat", "day"}, false},
        {{"chat", "day"}, "day", false, true, true, {"chat", "day"}, false},
        {{"Chat"}, "chat", false, true, false, {"Chat"}, false},
    };
    for (const auto& c : cases) {
        V s = c.before;
        EXPECT_EQ(record_session_change(s, c.label, c.open, c.separate, c.quitting), c.changed)
            << ::testing::PrintToString(c.before) << " " << c.label;
        EXPECT_EQ(s, c.after) << ::testing::PrintToString(c.before) << " " << c.label;
    }
}

// The first check needs a process in which nothing has set the flag yet, and there is no call here
// that clears it again.
TEST(Session, QuitFlagStaysSet) {
    EXPECT_FALSE(quitting());
    set_quitting();
    set_quitting();
    EXPECT_TRUE(quitting());
}

// The closing window is left out by its label, so the list may still hold it or, as with "mail-x"
// beside "chat", have lost it already.
TEST(Session, PartStillOpenCountsOtherWindowsOfThePart) {
    EXPECT_TRUE(part_still_open({"main", "studio", "doc-1"}, "doc-1", "studio"));
    EXPECT_TRUE(part_still_open({"doc-2", "doc-1"}, "doc-1", "studio"));
    EXPECT_FALSE(part_still_open({"main", "doc-1", "launcher"}, "doc-1", "studio"));
    EXPECT_TRUE(part_still_open({"share", "main"}, "share", "main"));
    EXPECT_TRUE(part_still_open({"chat", "launcher", "syncpanel"}, "mail-x", "chat"));
    EXPECT_FALSE(part_still_open({"mail-x"}, "mail-x", "chat"));
}

// Labels that are not a row's own are filtered out first. If none remain the answer is the
// launcher, without falling back to the other list: "restore" with only doc-1, share and x ignores
// the selected chat.
TEST(Session, StartupPartsOrTheLauncher) {
    struct Case {
        std::string_view startup;
        V session, selected;
        std::optional<V> parts;  // nothing: the launcher
    };
    const Case cases[] = {
        {"restore", {"chat", "day"}, {"studio"}, V{"chat", "day"}},
        {"restore", {"doc-1", "share", "x"}, {"chat"}, std::nullopt},
        {"selected", {"day"}, {"chat", "studio"}, V{"chat", "studio"}},
        {"selected", {"day"}, {}, std::nullopt},
        {"ask", {"chat"}, {"chat"}, std::nullopt},
        {"Restore", {"chat"}, {"chat"}, std::nullopt},
        {"", {"chat"}, {"chat"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(startup_parts(c.startup, c.session, c.selected), c.parts) << c.startup;
}

// The current page is kept only if it is on the platform's own origin and belongs to main; its
// query stays and its fragment goes.
TEST(Session, MainWindowReopensAtItsOwnPageOnly) {
    const auto platform = *config::parse_url("https://app.weftlane.com");
    struct Case {
        std::optional<std::string_view> current;
        std::string_view path;
    };
    const Case cases[] = {
        {"https://app.weftlane.com/dashboard/files?f=1#x", "/dashboard/files?f=1"},
        {"https://app.weftlane.com/dashboard/chat", "/dashboard"},
        {"https://app.weftlane.com/mail-window?t=m", "/dashboard"},
        {"https://example.org/dashboard/files", "/dashboard"},
        {"weftlane://localhost/index.html", "/dashboard"},
        {std::nullopt, "/dashboard"},
    };
    for (auto c : cases) {
        // Left empty for the case without an address, which stands for a window whose page could
        // not be read.
        std::optional<config::Url> current;
        if (c.current) current = *config::parse_url(*c.current);
        EXPECT_EQ(main_reopen_path(current, platform), c.path) << (c.current ? *c.current : "(unreadable)");
    }
}
