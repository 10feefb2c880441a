// The window-state key of a window label.
#include <gtest/gtest.h>

#include "app/run.h"

namespace {

TEST(PartGroup, DocumentsAndMailShareAKeyEveryOtherLabelIsItsOwn) {
    struct Case {
        std::string_view label, key;
    };
    const Case cases[] = {
        {"doc-", "doc"}, {"doc-1", "doc"}, {"doc-a-b", "doc"}, {"mail-", "mail"}, {"mail-42", "mail"},
        {"doc", "doc"}, {"mail", "mail"}, {"main", "main"}, {"chat", "chat"}, {"day", "day"}, {"", ""},
        {"d", "d"}, {"docs", "docs"}, {"doc_1", "doc_1"}, {"docx-1", "docx-1"}, {"mailx", "mailx"},
        {"mail_1", "mail_1"}, {"Doc-1", "Doc-1"}, {"MAIL-1", "MAIL-1"}, {"pin-7", "pin-7"},
        {"studio", "studio"}, {"syncsettings", "syncsettings"}, {"browser-signin", "browser-signin"},
    };
    for (auto [label, key] : cases) EXPECT_EQ(wl::part_group(label), key) << label;
}

TEST(Arguments, AreKeptAsGiven) {
    const char* argv[] = {"weftlane-desktop", "--open", "chat", "a b", ""};
    wl::set_arguments(5, const_cast<char**>(argv));
    EXPECT_EQ(wl::arguments(), (std::vector<std::string>{"weftlane-desktop", "--open", "chat", "a b", ""}));
}

}  // namespace
