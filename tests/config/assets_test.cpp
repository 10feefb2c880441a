/*
 * Checks how resolve_asset turns a requested path into an embedded file. The first test runs many
 * spellings of a path through it and compares key and content type; the second compares the
 * embedded bytes with the files under dist in the source tree, which it finds through the
 * environment variable WL_SOURCE_DIR.
 */
#include "config/assets.h"
#include "config/embedded.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using wl::config::resolve_asset;

TEST(ResolveAsset, EveryPathResolvesToAnEmbeddedFile) {
    struct Case {
        std::string_view path, key, type;
    };
    // Query and fragment are cut off and escapes decoded before the lookup, so %2F works as a
    // separator. One trailing slash is forgiven, two are not, and names are case-sensitive.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/index.html?offline=1&to=https%3A%2F%2Fapp.weftlane.com%2F", "/index.html", "text/html"},
        {"/icons/day.svg", "/icons/day.svg", "image/svg+xml"},
        {"/icons/chat.svg", "/icons/chat.svg", "image/svg+xml"},
        {"/icons/studio.svg/", "/icons/studio.svg", "image/svg+xml"},
        {"/icons/%64ay.svg", "/icons/day.svg", "image/svg+xml"},
        {"/icons%2Fday.svg", "/icons/day.svg", "image/svg+xml"},
        {"/icons/day.svg#x", "/icons/day.svg", "image/svg+xml"},
        // Unknown paths fall back to the start page, never to an error.
        {"/nothing", "/index.html", "text/html"},
        {"/ICONS/day.svg", "/index.html", "text/html"},
        {"/icons", "/index.html", "text/html"},
        {"/icons/day.svg//", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {"/%ff%fe", "/index.html", "text/html"},
        {"/%", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = resolve_asset(c.path);
        EXPECT_EQ(a.key, c.key) << c.path;
        EXPECT_EQ(a.content_type, c.type) << c.path;
        EXPECT_FALSE(a.bytes.empty()) << c.path;
    }
}

TEST(ResolveAsset, ServesTheFilesExactlyAsWritten) {
    const char* src = std::getenv("WL_SOURCE_DIR");
    // Has to stop the test here, since building a std::string from a null pointer below is
    // undefined.
    ASSERT_NE(src, nullptr);
    auto files = wl::config::embedded_files();
    ASSERT_GE(files.size(), 4u);
    for (std::string_view key : {"/index.html", "/icons/day.svg", "/icons/chat.svg", "/icons/studio.svg"}) {
        // Binary mode keeps line endings untouched on Windows. The key brings its own leading
        // slash, giving dist/icons/day.svg.
        std::ifstream in(std::string(src) + "/dist" + std::string(key), std::ios::binary);
        ASSERT_TRUE(in) << key;
        std::ostringstream buf;
        buf << in.rdbuf();
        // An icon missing from the embedded set would resolve to the start page, and its bytes
        // would differ here.
        EXPECT_EQ(resolve_asset(key).bytes, buf.str()) << key;
    }
}
