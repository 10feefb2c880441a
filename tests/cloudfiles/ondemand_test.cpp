// The hooks the store is lent, over the real cloud files layer in a folder of the test's own.
#include "cloudfiles/ondemand.h"
#include "cloudfiles/wrapper.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl;
using namespace wl::cloudfiles;
using wl::test::slurp;
using wl::test::write;
namespace fs = std::filesystem;

namespace {

struct Hooks {
    wl::test::TempDir tmp;
    fs::path root = tmp.path() / "Weftlane";
    CloudHooks hooks{root};
    Hooks() { fs::create_directories(root); }
    PlaceholderState at(const std::string& rel) const { return placeholder_state(root / rel); }
};

}  // namespace

TEST(CloudHooks, MarkLocalMakesTheFileAndItsFoldersInSyncPlaceholders) {
    Hooks h;
    write(h.root / "x/y/f.txt", "content");
    h.hooks.mark_local(h.root / "x/y/f.txt", "id-1", true);
    EXPECT_TRUE(h.at("x").placeholder && h.at("x").in_sync);
    EXPECT_TRUE(h.at("x/y").placeholder && h.at("x/y").in_sync);
    const auto f = h.at("x/y/f.txt");
    EXPECT_TRUE(f.placeholder && f.in_sync && f.pinned);
    EXPECT_FALSE(f.dehydrated);
    EXPECT_EQ(h.hooks.placeholder_identity(h.root / "x/y/f.txt"), "id-1");
    EXPECT_EQ(slurp(h.root / "x/y/f.txt"), "content");

    // Not pinned: the choice is cleared, never turned into "free up space".
    ASSERT_TRUE(set_pin_state(h.root / "x/y/f.txt", false));
    h.hooks.mark_local(h.root / "x/y/f.txt", "other", false);
    EXPECT_FALSE(h.at("x/y/f.txt").pinned);
    EXPECT_FALSE(h.at("x/y/f.txt").unpinned);
    EXPECT_EQ(h.hooks.placeholder_identity(h.root / "x/y/f.txt"), "id-1");  // a placeholder keeps its identity

    // Outside the hooks' folder no folder is touched; the file itself is still marked.
    write(h.tmp.path() / "elsewhere/g.txt", "g");
    h.hooks.mark_local(h.tmp.path() / "elsewhere/g.txt", "id-2", true);
    EXPECT_FALSE(placeholder_state(h.tmp.path() / "elsewhere").placeholder);
    EXPECT_TRUE(placeholder_state(h.tmp.path() / "elsewhere/g.txt").pinned);
    EXPECT_EQ(h.hooks.placeholder_identity(h.tmp.path() / "elsewhere/g.txt"), "id-2");

    // A file that cannot be marked stays as it was, and the mark reports nothing.
    h.hooks.mark_local(h.root / "missing.txt", "id-3", true);
    EXPECT_FALSE(fs::exists(h.root / "missing.txt"));
}

TEST(CloudHooks, CreatePlaceholderAtMakesTheFoldersThenAnOnlineOnlyFile) {
    Hooks h;
    const fs::path other = h.tmp.path() / "given-root";
    fs::create_directories(other);
    ASSERT_TRUE(h.hooks.create_placeholder_at(other, "top.txt", "t1", 5, 1'700'000'000));
    ASSERT_TRUE(h.hooks.create_placeholder_at(other, "x/y/z.txt", "z1", 3 << 20, 1'700'000'000));
    for (const char* dir : {"x", "x/y"}) EXPECT_TRUE(placeholder_state(other / dir).placeholder) << dir;
    for (const char* file : {"top.txt", "x/y/z.txt"}) {
        const auto st = placeholder_state(other / file);
        EXPECT_TRUE(st.placeholder && st.in_sync && st.dehydrated) << file;
        EXPECT_TRUE(h.hooks.is_online_only(other / file)) << file;
    }
    EXPECT_EQ(fs::file_size(other / "x/y/z.txt"), 3u << 20);
    EXPECT_EQ(h.hooks.placeholder_identity(other / "x/y/z.txt"), "z1");
    EXPECT_FALSE(fs::exists(h.root / "x"));  // the given root, not the hooks' own
    // An existing file of that name is not replaced.
    EXPECT_FALSE(h.hooks.create_placeholder_at(other, "top.txt", "t2", 1, 0));
    EXPECT_EQ(h.hooks.placeholder_identity(other / "top.txt"), "t1");
}

TEST(CloudHooks, FreeUpSpaceEmptiesOnlyAFileThatCanBeFilledAgain) {
    Hooks h;
    // A plain file would become a placeholder without identity, which no request can fill.
    write(h.root / "plain.txt", "plain");
    auto r = h.hooks.free_up_space(h.root / "plain.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no identity");
    EXPECT_FALSE(h.at("plain.txt").placeholder);
    EXPECT_EQ(slurp(h.root / "plain.txt"), "plain");

    write(h.root / "anonymous.txt", "anonymous");
    ASSERT_TRUE(mark_in_sync(h.root / "anonymous.txt", ""));
    EXPECT_FALSE(h.hooks.free_up_space(h.root / "anonymous.txt"));
    EXPECT_FALSE(h.at("anonymous.txt").dehydrated);
    EXPECT_EQ(slurp(h.root / "anonymous.txt"), "anonymous");

    write(h.root / "kept.txt", "kept content");
    h.hooks.mark_local(h.root / "kept.txt", "k1", true);
    ASSERT_TRUE(h.hooks.free_up_space(h.root / "kept.txt"));
    const auto st = h.at("kept.txt");
    EXPECT_TRUE(st.placeholder && st.dehydrated);
    EXPECT_FALSE(st.pinned || st.unpinned);
    EXPECT_EQ(fs::file_size(h.root / "kept.txt"), 12u);
    EXPECT_EQ(h.hooks.placeholder_identity(h.root / "kept.txt"), "k1");
}

TEST(EnsureDirs, MakesEveryLevelAPlaceholderFolder) {
    struct Case {
        const char* rel;
        std::vector<const char*> plain_before;  // folders that exist as plain folders first
        std::vector<const char*> placeholders;  // folders that are placeholders after
    };
    const Case cases[] = {
        {"", {}, {}},
        {"/", {}, {}},
        {"a", {}, {"a"}},
        {"a//b/", {}, {"a", "a/b"}},
        {"a/b", {"a"}, {"a", "a/b"}},
        {"a/b/c", {"a", "a/b"}, {"a", "a/b", "a/b/c"}},
    };
    for (const auto& c : cases) {
        Hooks h;
        for (const char* d : c.plain_before) fs::create_directories(h.root / d);
        auto r = ensure_dirs(h.root, c.rel);
        ASSERT_TRUE(r) << c.rel << ": " << r.error();
        for (const char* d : c.placeholders) {
            EXPECT_TRUE(fs::is_directory(h.root / d)) << c.rel << " " << d;
            EXPECT_TRUE(h.at(d).placeholder && h.at(d).in_sync) << c.rel << " " << d;
        }
        EXPECT_FALSE(placeholder_state(h.root).placeholder) << c.rel;  // the root is never touched
        std::size_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(h.root); it != fs::recursive_directory_iterator(); ++it) ++entries;
        EXPECT_EQ(entries, c.placeholders.size()) << c.rel;
    }
    // A file where a folder should be ends it with the system's error.
    Hooks h;
    write(h.root / "a", "a file");
    EXPECT_FALSE(ensure_dirs(h.root, "a/b"));
}
