/*
 * Follows a desktop notification from its texts to what a click on it does. Texts and buttons are
 * cut to length, the tag is checked against those seen lately, and the text a click brings back is
 * turned into a route. A reveal route still holds the path as it came, so reveal_target has to
 * hold it against the sync folder afterwards. A page event route holds script, and event_windows
 * gives the windows for it in order of preference.
 */
#include "app/notify.h"

#include <gtest/gtest.h>

using namespace wl;
using Kind = ActivationRoute::Kind;

TEST(NotifyTexts, CutsCountCharactersAndKeepTheStart) {
    const std::string two_byte = "\xC3\xA9";  // é
    std::string forty_five(45, 'a'), forty_wide, title(130, 't'), body(200, 'b');
    // Forty characters in 80 bytes: a limit of 40 counted in bytes would keep only 20 of them.
    for (int i = 0; i < 40; ++i) forty_wide += two_byte;
    EXPECT_EQ(cut_chars(forty_five, 40), std::string(40, 'a'));
    EXPECT_EQ(cut_chars(forty_wide, 40), forty_wide);  // 80 bytes, 40 characters: whole
    EXPECT_EQ(cut_chars(forty_wide + "x", 40), forty_wide);
    EXPECT_EQ(cut_chars(title, 120), std::string(120, 't'));
    EXPECT_EQ(cut_chars(body, 200), body);
    // The literal is split before "b" because b is a hex digit and would be read as part of the
    // \x80 escape. A limit of 2 keeps five bytes here, the "a" and the whole four-byte character.
    EXPECT_EQ(cut_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");  // a four-byte character
    EXPECT_EQ(cut_chars("", 5), "");

    // Label and action have limits of their own, 40 and 300 characters. A button over them is
    // shortened, not dropped, so the count and order stay.
    std::vector<commands::Button> buttons{{std::string(45, 'l'), std::string(310, 'a')}, {"ok", "act:ok"}};
    auto clipped = clip_notify_actions(buttons);
    ASSERT_EQ(clipped.size(), 2u);
    EXPECT_EQ(clipped[0].label, std::string(40, 'l'));
    EXPECT_EQ(clipped[0].action, std::string(300, 'a'));
    EXPECT_EQ(clipped[1].label, "ok");
}

TEST(NotifyTexts, PagePathAndApplicationId) {
    // A path that starts with a single slash is kept with its query. Two slashes would name
    // another host, so that text ends at /dashboard, as empty and absent ones do.
    const std::pair<std::optional<std::string>, std::string> pages[] = {
        {"/", "/"},           {"/dashboard/chat?x=1", "/dashboard/chat?x=1"}, {"dashboard", "/dashboard"},
        {"//evil.example", "/dashboard"}, {"", "/dashboard"},               {std::nullopt, "/dashboard"},
    };
    for (const auto& [url, page] : pages) EXPECT_EQ(notify_page_path(url), page) << url.value_or("(none)");
    // Part names are matched by case: "mail" gets the id ending in chat, while "Mail" and no part
    // at all get the plain id.
    EXPECT_EQ(notify_app_id("mail"), "com.weftlane.desktop.chat");
    EXPECT_EQ(notify_app_id("Mail"), "com.weftlane.desktop");
    EXPECT_EQ(notify_app_id(std::nullopt), "com.weftlane.desktop");
}

TEST(NotifySeenTags, OncePerTagAmongTheLast300) {
    NotifySeen seen;
    EXPECT_TRUE(toast_once(&seen, "m-1"));
    EXPECT_FALSE(toast_once(&seen, "m-1"));
    EXPECT_TRUE(toast_once(&seen, "M-1"));  // exact comparison
    // With m-1 and M-1 already held, the 298 tags t0 to t297 fill the memory to exactly 300, so
    // nothing has been pushed out yet.
    for (int i = 0; i < 298; ++i) EXPECT_TRUE(toast_once(&seen, "t" + std::to_string(i)));
    EXPECT_FALSE(toast_once(&seen, "m-1"));  // 300 tags: still among them, and a refusal keeps its place
    EXPECT_TRUE(toast_once(&seen, "one more"));
    EXPECT_TRUE(toast_once(&seen, "m-1"));  // pushed out by the 301st

    EXPECT_TRUE(toast_once(nullptr, "x"));  // no state: every notification passes
    // When the tags are marked broken, the same tag passes twice: a repeated notification is
    // preferred to a lost one.
    NotifySeen broken;
    broken.tags.mark_broken();
    EXPECT_TRUE(toast_once(&broken, "x"));
    EXPECT_TRUE(toast_once(&broken, "x"));
}

TEST(ToastActivation, RoutesByTheActivationText) {
    struct Case {
        std::string tag;
        std::optional<std::string> activation;
        Kind kind;
        std::string text;
    };
    const std::string own = "/dashboard/mail";
    // The script expected for a button. Tag and action stand between single quotes in it, so an
    // action such as "it's" would end the string early and has to be refused.
    const auto event = [](const std::string& id, const std::string& action) {
        return "window.dispatchEvent(new CustomEvent('wl:notify-act',{detail:{id:'" + id + "',action:'" + action +
               "'}}))";
    };
    const Case cases[] = {
        {"m-17", std::nullopt, Kind::open_page, own},  // a click on the body
        {"m-17", "", Kind::open_page, own},
        {"m-17", "act", Kind::open_page, own},
        {"m-17", "act:reply", Kind::page_event, event("m-17", "reply")},
        {"m-17", "act:", Kind::page_event, event("m-17", "")},
        {"m-17", "act:a:b", Kind::nothing, ""},
        {"m-17", "act:it's", Kind::nothing, ""},
        {"sync:conflict:a.txt", "act:open", Kind::nothing, ""},  // sync tags hold ":"
        {"m-17", "open:", Kind::open_page, own},
        {"m-17", "open:/", Kind::open_page, "/"},
        {"m-17", "open:/dashboard/chat", Kind::open_page, "/dashboard/chat"},
        {"m-17", "open://evil.example/x", Kind::open_page, own},
        {"m-17", "open:dashboard", Kind::open_page, own},
        {"m-17", "reveal", Kind::open_page, own},
        {"m-17", "reveal:/home/u/Weftlane/a.txt", Kind::reveal, "/home/u/Weftlane/a.txt"},
        {"m-17", "link:https://example.com/p?q=1", Kind::browser, "https://example.com/p?q=1"},
        {"m-17", "link:http://example.com/", Kind::open_page, own},
        {"m-17", "link:https:/", Kind::open_page, own},
        {"m-17", "mailto:x@example.com", Kind::open_page, own},
    };
    for (const auto& c : cases) {
        auto r = route_activation(c.tag, c.activation, own);
        EXPECT_EQ(r.kind, c.kind) << c.activation.value_or("(none)");
        EXPECT_EQ(r.text, c.text) << c.activation.value_or("(none)");
    }
}

TEST(ToastActivation, RevealOnlyInsideTheSyncFolderAfterNormalising) {
    const std::filesystem::path root = "/home/u/Weftlane";
    // Doubled slashes and "." are folded away, but ".." is refused even where the path would stay
    // inside, as in sub/../a.txt. The folder's name must match as a whole and by case, which keeps
    // WeftlaneOther out. The explicit length of 20 keeps the zero byte in the last text, which
    // would otherwise end at "a".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/home/u/Weftlane/a.txt", "/home/u/Weftlane/a.txt"},
        {"/home/u/Weftlane/sub//./b.txt", "/home/u/Weftlane/sub/b.txt"},
        {"/home/u/Weftlane", "/home/u/Weftlane"},
        {"/home/u/Weftlane/../../x", std::nullopt},  // names the folder first, then climbs out
        {"/home/u/Weftlane/sub/../a.txt", std::nullopt},
        {"/home/u/WeftlaneOther/a.txt", std::nullopt},
        {"/home/u/weftlane/a.txt", std::nullopt},
        {"/home/u", std::nullopt},
        {"Weftlane/a.txt", std::nullopt},
        {"", std::nullopt},
        {std::string("/home/u/Weftlane/a\0b", 20), std::nullopt},
    };
    for (const auto& [path, item] : cases) {
        auto got = reveal_target(path, root);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, item) << path;
    }
    // A trailing slash gives a filesystem path an empty last component, which must not stop files
    // from matching the folder.
    EXPECT_EQ(reveal_target("/home/u/Weftlane/a.txt", "/home/u/Weftlane/").value(), "/home/u/Weftlane/a.txt");
}

TEST(ToastActivation, APageEventGoesBackToTheRaisingWindowElseToAPartWindow) {
    using Labels = std::vector<std::string>;
    struct Case {
        Labels open;  // as the framework lists them: by label
        std::string raised_in;
        Labels expected;
    };
    // The expected order is the raising window if it is open and may take events, then main, then
    // the remaining part windows as listed, none of them twice. Helper windows such as launcher,
    // pin-1 and syncsettings are left out even when they raised the notification, so the list can
    // be empty.
    const Case cases[] = {
        // The hidden capture window sorts before every part and is never taken.
        {{"capture", "chat", "main"}, "chat", {"chat", "main"}},
        {{"capture", "launcher", "main"}, "main", {"main"}},
        {{"capture", "day", "doc-7", "main"}, "doc-7", {"doc-7", "main", "day"}},
        // The raising window has closed: the main window, else the first part window.
        {{"capture", "day", "main"}, "chat", {"main", "day"}},
        {{"browser-signin", "capture", "day", "studio"}, "chat", {"day", "studio"}},
        // Notifications no page raised, and windows of no part raising one.
        {{"capture", "main", "share"}, "", {"main", "share"}},
        {{"capture", "main", "syncsettings"}, "syncsettings", {"main"}},
        {{"browser-signin", "capture", "launcher", "pin-1", "syncpanel"}, "pin-1", {}},
        {{"mail-4", "main"}, "mail-4", {"mail-4", "main"}},
    };
    for (const auto& c : cases) EXPECT_EQ(event_windows(c.open, c.raised_in), c.expected) << c.raised_in;
}
