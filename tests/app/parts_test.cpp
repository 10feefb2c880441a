/*
 * Pins down how a window label or a page path leads to one of four fixed part rows, and what is
 * built from that label: the window's size and title, its start script and its icon. Expected
 * values are written out as literals, so a change to a row, a size or the version number has to be
 * made here as well. Apart from the icon test, which writes picture files below HOME and
 * XDG_DATA_HOME, the checks only compare returned values.
 */
#include "app/parts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace wl;

TEST(PartTable, RowsInTheirOrder) {
    const PartInfo want[] = {
        {"main", "com.weftlane.desktop", "Weftlane", "/dashboard", {}},
        {"chat", "com.weftlane.desktop.chat", "Weftlane Messenger", "/dashboard/chat", {}},
        {"day", "com.weftlane.desktop.day", "Weftlane My day", "/dashboard/day", {}},
        {"studio", "com.weftlane.desktop.studio", "Weftlane Studio", "/dashboard/studio", {}},
    };
    auto table = part_table();
    // Fatal on purpose: the loop below indexes four rows and must not run on a shorter table.
    ASSERT_EQ(table.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(table[i].label, want[i].label);
        EXPECT_EQ(table[i].app_id, want[i].app_id);
        EXPECT_EQ(table[i].display_name, want[i].display_name);
        EXPECT_EQ(table[i].start_path, want[i].start_path);
    }
}

// A label belongs to a part when it is exactly a row's label or starts with "doc-" or "mail-"; the
// dash is required, but nothing has to follow it. Matching respects case and trims nothing, so
// "Chat" and "studio " do not count. Any other label, the empty one too, still gets a row, namely
// main's, so only is_part_label tells a real main from that fallback.
TEST(PartTable, RowAndPartLabelOfWindowLabels) {
    struct Case {
        std::string_view label, row;
        bool part_label;
    };
    const Case cases[] = {
        {"main", "main", true},      {"chat", "chat", true},         {"day", "day", true},
        {"studio", "studio", true},  {"doc-", "studio", true},       {"doc-1", "studio", true},
        {"doc", "main", false},      {"mail-", "chat", true},        {"mail-x", "chat", true},
        {"mail", "main", false},     {"Chat", "main", false},        {"share", "main", false},
        {"launcher", "main", false}, {"syncpanel", "main", false},   {"", "main", false},
        {"Doc-1", "main", false},    {"studio ", "main", false},
    };
    for (auto c : cases) {
        const PartInfo& row = part_info(c.label);
        EXPECT_EQ(row.label, c.row) << c.label;
        // Compares addresses, not contents. Asking again with the expected row's own label also
        // shows that a prefixed label such as "doc-1" ends at the very same row as "studio".
        EXPECT_EQ(&row, &part_info(c.row)) << "rows are shared, not copied: " << c.label;
        EXPECT_EQ(is_part_label(c.label), c.part_label) << c.label;
    }
}

// Narrower than is_part_label: only the rows' own labels survive. "doc-1" and "mail-a" are dropped
// although they belong to studio and chat, and they are not replaced by their row's label.
TEST(PartTable, KeepPartLabelsKeepsOrderAndRepeats) {
    using V = std::vector<std::string>;
    EXPECT_EQ(keep_part_labels(V{"chat", "doc-1", "chat", "x", "main"}), (V{"chat", "chat", "main"}));
    EXPECT_EQ(keep_part_labels(V{"studio", "mail-a", "day", "Day", ""}), (V{"studio", "day"}));
    EXPECT_EQ(keep_part_labels(V{}), V{});
}

// The look does not simply follow the row. A "mail-" window has a title and size of its own
// although its row is chat, and "share" has its own although its row is main. Document windows do
// share studio's look, and labels without a look of their own get main's.
TEST(PartWindow, LookByLabel) {
    struct Case {
        std::string_view label, title;
        int w, h, mw, mh;
    };
    const Case cases[] = {
        {"day", "My day \u00B7 Weftlane", 980, 820, 360, 420},
        {"chat", "Messenger \u00B7 Weftlane", 1180, 820, 380, 420},
        {"studio", "Weftlane Studio", 1180, 860, 480, 420},
        {"doc-42", "Weftlane Studio", 1180, 860, 480, 420},
        {"mail-x", "Mail \u00B7 Weftlane", 920, 860, 420, 420},
        {"share", "Send \u00B7 Weftlane", 640, 760, 420, 480},
        {"main", "Weftlane", 1280, 840, 420, 520},
        {"launcher", "Weftlane", 1280, 840, 420, 520},
        {"mail", "Weftlane", 1280, 840, 420, 520},
    };
    for (auto c : cases) {
        auto look = part_window_look(c.label);
        EXPECT_EQ(look.title, c.title) << c.label;
        EXPECT_EQ(look.width, c.w) << c.label;
        EXPECT_EQ(look.height, c.h) << c.label;
        EXPECT_EQ(look.min_width, c.mw) << c.label;
        EXPECT_EQ(look.min_height, c.mh) << c.label;
    }
}

// The script hands the page its address and a JSON object, then marks the document element. "part"
// in the object carries the window label as given, while data-wl-app carries the row's label. The
// two part attributes need both the separate flag and a label other than "main".
TEST(PartWindow, StartScriptEscapesAndMarksSeparateParts) {
    EXPECT_EQ(part_start_script("https://app.weftlane.com/dashboard/day", "day", true),
              "window.__WEFTLANE_URL__ = \"https://app.weftlane.com/dashboard/day\"; "
              "window.__WEFTLANE_DESKTOP__ = "
              "{\"frameless\":true,\"mac\":false,\"part\":\"day\",\"separate\":true,\"version\":\"0.10.7\"}; "
              "document.documentElement.setAttribute('data-wl-frameless','');"
              " document.documentElement.setAttribute('data-wl-part','part');"
              " document.documentElement.setAttribute('data-wl-app','day');");
    EXPECT_EQ(part_start_script("https://h/", "main", false),
              "window.__WEFTLANE_URL__ = \"https://h/\"; window.__WEFTLANE_DESKTOP__ = "
              "{\"frameless\":true,\"mac\":false,\"part\":\"main\",\"separate\":false,\"version\":\"0.10.7\"}; "
              "document.documentElement.setAttribute('data-wl-frameless','');");
    // The row label, not the window label, names the app; main never gets the attributes.
    EXPECT_TRUE(part_start_script("x", "doc-4711", true).ends_with("setAttribute('data-wl-app','studio');"));
    // "share" falls back to main's row, so the app is named main, yet the attributes are still set
    // because the window label itself is not "main".
    EXPECT_TRUE(part_start_script("x", "share", true).ends_with("setAttribute('data-wl-app','main');"));
    EXPECT_EQ(part_start_script("x", "main", true).find("data-wl-part"), std::string::npos);
    EXPECT_EQ(part_start_script("x", "chat", false).find("data-wl-part"), std::string::npos);
    // Quotes, backslashes and controls cannot end the string early; "/" and UTF-8 stay.
    auto s = part_start_script("https://h/a\"b\\c\n\t\x01/\xC3\xA4", "doc-\"x", false);
    EXPECT_NE(s.find("= \"https://h/a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA4\";"), std::string::npos) << s;
    // The label is escaped like the address, since it lands in a quoted string too.
    EXPECT_NE(s.find("\"part\":\"doc-\\\"x\","), std::string::npos) << s;
}

// Three answers in order of preference: the bare theme name, an absolute path to an existing
// picture, or an empty path. Both environment variables must be set and point to scratch folders,
// because the icon folders below them are deleted for every case.
TEST(PartWindow, IconsByTheirThemeNameWhenInstalledElseAFileThatExistsElseNone) {
    namespace fs = std::filesystem;
    const fs::path icons = fs::path(std::getenv("HOME")) / "program/icons";
    const fs::path theme = fs::path(std::getenv("XDG_DATA_HOME")) / "icons/hicolor";
    // The stream is a temporary, so the file is closed before the next check looks for it. Its
    // content is no real picture: only a regular file in the right place matters here.
    auto put = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "png";
    };
    struct Case {
        std::string_view label, id;
    };
    // The row's id names the picture: a document's window has Studio's, any other main's.
    const Case cases[] = {{"main", "com.weftlane.desktop"},
                          {"chat", "com.weftlane.desktop.chat"},
                          {"day", "com.weftlane.desktop.day"},
                          {"studio", "com.weftlane.desktop.studio"},
                          {"doc-12", "com.weftlane.desktop.studio"},
                          {"share", "com.weftlane.desktop"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        const std::string png = std::string(c.id) + ".png";
        // Cases share picture names, as "studio" and "doc-12" do, so leftovers from one would
        // break the next one's check for no icon.
        fs::remove_all(icons);
        fs::remove_all(theme);
        // No picture anywhere: no icon at all, and never a file that is not there.
        EXPECT_EQ(part_icon_path(icons, c.label), fs::path());
        // A folder in a picture's place is none.
        fs::create_directories(icons / "hicolor/256x256/apps" / png);
        EXPECT_EQ(part_icon_path(icons, c.label), fs::path());
        // The program's own pictures: the largest there is.
        put(icons / "hicolor/16x16/apps" / png);
        EXPECT_EQ(part_icon_path(icons, c.label), icons / "hicolor/16x16/apps" / png);
        put(icons / "hicolor/128x128/apps" / png);
        put(icons / "hicolor/48x48/apps" / png);
        // The folder at 256x256 is still there and is passed over. 48x48 was written last and
        // would also sort last as text, so the choice has to go by the size as a number.
        EXPECT_EQ(part_icon_path(icons, c.label), icons / "hicolor/128x128/apps" / png);
        // Not made relative to wherever the desktop starts it.
        EXPECT_EQ(part_icon_path("program/icons", c.label), fs::path());
        // Installed in a theme the desktop searches: its name.
        put(theme / "32x32/apps" / png);
        // The theme wins even though the program's own pictures are still in place, and the name
        // comes without ".png".
        EXPECT_EQ(part_icon_path(icons, c.label), fs::path(c.id));
        // With the theme icon installed, not even a picture folder is needed.
        EXPECT_EQ(part_icon_path(fs::path(), c.label), fs::path(c.id));
    }
}

// Prefixes match whole path segments: "/dashboard/day/12" is day's, but "/dashboard/days" is not.
// Below "/dashboard/me" the next segment decides, so hours goes to day, mail to chat, and the bare
// page to main.
TEST(PartForPath, OwnerOfEachPagePath) {
    struct Case {
        std::string_view path, label;
    };
    // Ids for mail and document windows are the leading run of letters, digits and dashes:
    // "ab12-x_y" stops at the underscore and gives "mail-ab12-x". Nothing is percent-decoded, so
    // "%41b" has an empty run and the path falls to main.
    const Case cases[] = {
        {"/dashboard/day", "day"},
        {"/dashboard/day/", "day"},
        {"/dashboard/day/12?x=1", "day"},
        {"/dashboard/days", "main"},
        {"/dashboard/calendar/2026", "day"},
        {"/dashboard/me/hours", "day"},
        {"/dashboard/todo#list", "day"},
        {"/dashboard/me", "main"},
        {"/dashboard/me/mail/inbox", "chat"},
        {"/dashboard/chat?room=1", "chat"},
        {"/mail-window?t=ab12-x_y&u=1", "mail-ab12-x"},
        {"/mail-window?u=1&t=q7", "mail-q7"},
        {"/mail-window?t=q7#t=zz", "mail-q7"},
        {"/mail-window?u=1#&t=q7", "main"},  // the fragment is no part of the query
        {"/mail-window?t=&t=q7", "main"},    // the first t= piece is empty
        {"/mail-window?T=q7", "main"},
        {"/mail-window?xt=q7", "main"},
        {"/mail-window/?t=q7", "main"},
        {"/mail-window", "main"},
        {"/dashboard/studio/board", "studio"},
        {"/dashboard/share?do=5", "share"},
        {"/dashboard/documents/abc?x=1", "doc-abc"},
        {"/dashboard/documents/a-B9.pdf", "doc-a-B9"},
        {"/dashboard/documents/%41b", "main"},
        {"/dashboard/documents/", "main"},
        {"/dashboard/documents", "main"},
        {"/", "main"},
        {"/dashboard", "main"},
        {"", "main"},
    };
    for (auto c : cases) EXPECT_EQ(part_for_path(c.path), c.label) << c.path;
}

// A bare "?" is kept as an empty query, and an address without a path gives "/", so the result is
// not empty for these addresses.
TEST(PartForPath, PathOfUrlKeepsQueryDropsFragment) {
    struct Case {
        std::string_view url, path;
    };
    const Case cases[] = {
        {"https://h/dashboard/chat?x=1#f", "/dashboard/chat?x=1"},
        {"https://h/dashboard?", "/dashboard?"},
        {"https://h", "/"},
        {"https://h/a#f", "/a"},
    };
    for (auto c : cases) EXPECT_EQ(path_of_url(*wl::config::parse_url(c.url)), c.path) << c.url;
}
