/*
 * Checks that part_group gives labels beginning with "doc-" or "mail-" the shared key before the
 * dash and returns the other labels unchanged.
 */
#include "app/part_group.h"

#include <gtest/gtest.h>

TEST(PartGroup, DocumentAndMailWindowsShareOneKey) {
    struct Case {
        std::string_view label, group;
    };
    // The dash must follow directly and case counts: "doc-a-b" gives doc, but "docx-1" and "Doc-1"
    // stay whole. Nothing need follow the dash.
    const Case cases[] = {
        {"doc-", "doc"}, {"doc-123", "doc"}, {"doc-a-b", "doc"},
        {"mail-", "mail"}, {"mail-42", "mail"},
        {"doc", "doc"}, {"mail", "mail"}, {"main", "main"}, {"chat", "chat"}, {"day", "day"},
        {"docs", "docs"}, {"docx-1", "docx-1"}, {"Doc-1", "Doc-1"}, {"mails", "mails"}, {"mailx-1", "mailx-1"},
        {"studio", "studio"}, {"share", "share"}, {"launcher", "launcher"}, {"pin-7", "pin-7"},
        {"syncpanel", "syncpanel"}, {"browser-signin", "browser-signin"}, {"", ""}, {"do", "do"},
        {"doc-1", "doc"}, {"d", "d"}, {"doc_1", "doc_1"}, {"mailx", "mailx"}, {"mail_1", "mail_1"},
        {"MAIL-1", "MAIL-1"}, {"syncsettings", "syncsettings"},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::part_group(c.label), c.group) << c.label;
}
