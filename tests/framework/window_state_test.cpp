// The window-state file: round trip, and files that are missing, broken or half right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/window_state.h"

namespace {

namespace fs = std::filesystem;

// Empties the folder left by an earlier run and makes it anew. Tests use different tags, so they
// do not wipe each other's files.
fs::path temp_dir(const std::string& tag) {
    const char* root = std::getenv("WL_TEST_ROOT");
    fs::path p = fs::path(root ? root : fs::temp_directory_path().string()) / ("ws-" + tag);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read straight away.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(WindowStateStore, SavesAndReadsBackEveryKind) {
    // "sub" is not created here, so save() has to make the missing folder itself.
    auto file = temp_dir("roundtrip") / "sub" / ".window-state.json";
    fw::WindowStateStore store(file);
    EXPECT_FALSE(store.get("main"));
    store.put("main", {-20, 15, 800, 600, true, false});
    store.put("doc", {1, 2, 3, 4, false, true});
    store.put("main", {5, 6, 700, 500, false, false});  // the later record wins
    ASSERT_TRUE(store.save());
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // A second store on the same path shows that the values came from disk and not from the first
    // one's memory.
    fw::WindowStateStore again(file);
    auto m = again.get("main");
    auto d = again.get("doc");
    ASSERT_TRUE(m && d);
    EXPECT_EQ((std::tuple{m->x, m->y, m->width, m->height, m->maximized, m->fullscreen}),
              (std::tuple{5, 6, 700, 500, false, false}));
    EXPECT_EQ((std::tuple{d->x, d->y, d->width, d->height, d->maximized, d->fullscreen}),
              (std::tuple{1, 2, 3, 4, false, true}));
}

TEST(WindowStateStore, UnreadableFilesGiveWhatCanBeTrusted) {
    auto dir = temp_dir("broken");
    const std::string good = R"({"x":1,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":false})";
    struct Case {
        std::string name, text;
        bool keeps_good;
    };
    // The first four texts are unusable as a whole, so nothing is kept. In the last four one
    // record is bad and its neighbour "good" must survive. The binary text passes its length, 4,
    // because it contains a zero byte that would otherwise end the string early.
    const Case cases[] = {
        {"empty", "", false},
        {"truncated", R"({"main":{"x":1,"y")", false},
        {"not an object", "[1,2]", false},
        {"binary", std::string("\xff\xfe\x00\x01", 4), false},
        {"mistyped record dropped", R"({"good":)" + good + R"(,"bad":{"x":"1","y":2,"width":3,"height":4,"maximized":false,"fullscreen":false}})", true},
        {"missing field dropped", R"({"good":)" + good + R"(,"bad":{"x":1,"y":2,"width":3,"maximized":false,"fullscreen":false}})", true},
        {"negative size dropped", R"({"good":)" + good + R"(,"bad":{"x":1,"y":2,"width":-3,"height":4,"maximized":false,"fullscreen":false}})", true},
        {"record not an object", R"({"good":)" + good + R"(,"bad":7})", true},
    };
    for (const auto& c : cases) {
        // The same path is used in every round; opening it for writing drops the previous text.
        auto file = dir / "state.json";
        write(file, c.text);
        fw::WindowStateStore store(file);
        EXPECT_FALSE(store.get("bad")) << c.name;
        EXPECT_FALSE(store.get("main")) << c.name;
        EXPECT_EQ(store.get("good").has_value(), c.keeps_good) << c.name;
    }
    fw::WindowStateStore missing(dir / "none.json");
    EXPECT_FALSE(missing.get("main"));
}

TEST(WindowStateStore, ASaveThatCannotWriteSaysWhyAndKeepsTheOldFile) {
    auto dir = temp_dir("blocked");
    auto file = dir / "state.json";
    write(file, "{}");
    // A folder where the temporary file would go makes the write fail.
    fs::create_directories(file.string() + ".tmp");
    fw::WindowStateStore store(file);
    store.put("main", {1, 2, 3, 4, false, false});
    auto r = store.save();
    ASSERT_FALSE(r);
    // The message has to carry the system's error number, not just say that saving failed.
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    // The target still holds its first two bytes, so the failed save did not touch it.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{}");
}

}  // namespace
