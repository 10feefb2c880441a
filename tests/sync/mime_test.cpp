/*
 * Checks a table of file names against the MIME type chosen by the text after the last dot.
 */
#include "sync/mime.h"

#include <gtest/gtest.h>

TEST(MimeTypeForName, ByTheLastExtensionInLowerCase) {
    struct Case {
        std::string_view name, type;
    };
    // A name without a dot counts whole as its extension: "md" is Markdown, "README" is unknown
    // and gets the fallback.
    const Case cases[] = {
        {"Photo.JPG", "image/jpeg"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"ends.in.dot.", "application/octet-stream"},
        {"md", "text/markdown"},
        {"notes.v2.MD", "text/markdown"},
        {"plan.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"board.weftlane", "application/vnd.weftlane.document+zip"},
        {"page.HTM", "text/html"},
        {"", "application/octet-stream"},
    };
    for (auto [name, type] : cases) EXPECT_EQ(wl::sync::mime_type_for_name(name), type) << name;
}
