// The grab over a fake screen: which monitor is taken, which windows are offered and where,
// at scales 1, 2 and 1.005, and the PNG it writes.
#include <gtest/gtest.h>

#include "capture/grab.h"
#include "capture/png.h"
#include "capture_fakes.h"

#include <png.h>
#include <zlib.h>

#include <climits>

namespace {

using namespace capture_fakes;
using Win = FakeScreen::Win;

// A monitor at desktop (1000, 0), 400 x 300, under the pointer, with an image of that size
// or another; a second one at (0, 0).
FakeScreen one_monitor(std::uint32_t image_width = 400, std::uint32_t image_height = 300) {
    FakeScreen s;
    // This is (100, 10) on the second monitor, index 1, so tests that alter the captured monitor
    // change screens[1].
    s.at = FakeScreen::Point{1100, 10};
    // Each row is position, desktop size, then image size; only the second monitor's image size
    // varies.
    s.screens = {{0, 0, 1000, 300, 1000, 300}, {1000, 0, 400, 300, image_width, image_height}};
    return s;
}

Win win(std::string title, std::int32_t left, std::int32_t top, std::int32_t w, std::int32_t h,
        std::optional<std::int64_t> stacking = 1) {
    // The fields after stacking keep their defaults, so the window is readable and not minimised
    // unless a test changes it.
    return Win{std::move(title), {left, top, w, h}, stacking};
}

TEST(Grab, WindowsAreClippedToTheMonitorAndSmallOrHiddenOnesLeftOut) {
    struct Case {
        const char* what;
        Win window;
        std::optional<ShotWindow> offered;
    };
    auto minimised = win("m", 1010, 10, 100, 100);
    minimised.minimised = true;
    auto unreadable_state = win("u", 1010, 10, 100, 100);
    unreadable_state.minimised_ok = false;
    auto unreadable_frame = win("f", 1010, 10, 100, 100);
    unreadable_frame.frame_ok = false;
    auto unreadable_title = win("t", 1010, 10, 100, 100);
    unreadable_title.title_ok = false;
    // Offered positions count from the monitor's edge at x 1000. The 40-pixel limit applies to
    // what remains after clipping: a window 200 wide at 1360 is cut at 1400 and keeps 40, so it is
    // offered; at 1361 it keeps 39 and is not. One at 990 that is 100 wide loses 10 on the left
    // and is offered at 0 with width 90.
    const Case cases[] = {
        {"exactly 40 x 40", win("a", 1010, 20, 40, 40), ShotWindow{"a", 10, 20, 40, 40}},
        {"39 wide", win("b", 1010, 20, 39, 200), std::nullopt},
        {"39 high", win("b", 1010, 20, 200, 39), std::nullopt},
        {"200 wide, 39 on the monitor", win("c", 1400 - 39, 20, 200, 100), std::nullopt},
        {"200 wide, 40 on the monitor", win("c", 1400 - 40, 20, 200, 100), ShotWindow{"c", 360, 20, 40, 100}},
        {"partly left of the monitor", win("d", 990, 5, 100, 100), ShotWindow{"d", 0, 5, 90, 100}},
        {"partly above the monitor", win("e", 1100, -50, 100, 100), ShotWindow{"e", 100, 0, 100, 50}},
        {"past the bottom right, 30 on", win("g", 1300, 270, 500, 500), std::nullopt},
        {"past the right, 50 high", win("g", 1300, 250, 500, 50), ShotWindow{"g", 300, 250, 100, 50}},
        {"wholly on the other monitor", win("h", 100, 10, 500, 200), std::nullopt},
        {"no title", win("", 1010, 10, 100, 100), std::nullopt},
        {"minimised", minimised, std::nullopt},
        {"minimised state unreadable", unreadable_state, std::nullopt},
        {"frame unreadable", unreadable_frame, std::nullopt},
        {"title unreadable", unreadable_title, std::nullopt},
        // The sums of a window far out on the desktop must not wrap back onto the monitor.
        {"far right, 32-bit wrap", win("w", INT32_MAX - 10, 10, 100, 100), std::nullopt},
    };
    for (const auto& c : cases) {
        auto screen = one_monitor();
        screen.wins = {c.window};
        auto grab = grab_screen(screen);
        ASSERT_TRUE(grab) << grab.error();
        if (c.offered) {
            ASSERT_EQ(grab->windows.size(), 1u) << c.what;
            EXPECT_EQ(grab->windows[0], *c.offered) << c.what;
        } else {
            EXPECT_TRUE(grab->windows.empty()) << c.what;
        }
    }

    // A monitor at the far left of the desktop: left minus its edge overflows 32 bits.
    FakeScreen far;
    // Inside the monitor, which spans -2147483648 to -2147483248, so the grab takes it by the
    // pointer.
    far.at = FakeScreen::Point{-2147483600.0, 0};
    far.screens = {{INT32_MIN, 0, 400, 300, 400, 300}};
    // The true distance from the monitor's edge is 4294967248. In 32 bits that would wrap to -48,
    // and the window would seem to cover 52 pixels of the monitor, enough to be offered.
    far.wins = {win("wrap", 2147483600, 10, 100, 100)};
    auto grab = grab_screen(far);
    ASSERT_TRUE(grab) << grab.error();
    EXPECT_TRUE(grab->windows.empty());
}

TEST(Grab, ScaleMultipliesEveryRectangle) {
    struct Case {
        double scale;
        std::uint32_t image_width, image_height;
        bool scaled;
        ShotWindow offered;
    };
    // The scale comes from the widths: 402 / 400 is 1.005, while the heights would give about
    // 1.003. So small a difference does not count as scaled, and 50 x 1.005 = 50.25 still gives
    // 50.
    const Case cases[] = {
        {1.0, 400, 300, false, {"w", 10, 20, 50, 40}},
        {2.0, 800, 600, true, {"w", 20, 40, 100, 80}},
        {1.005, 402, 301, false, {"w", 10, 20, 50, 40}},
    };
    for (const auto& c : cases) {
        auto screen = one_monitor(c.image_width, c.image_height);
        screen.wins = {win("w", 1010, 20, 50, 40)};
        auto grab = grab_screen(screen);
        ASSERT_TRUE(grab) << grab.error();
        EXPECT_DOUBLE_EQ(grab->region.scale, c.scale);
        EXPECT_EQ(grab->region.scaled, c.scaled) << c.scale;
        // The region stays in desktop units, 400 x 300 at every scale; only the window rectangles
        // are in image pixels.
        EXPECT_EQ(grab->region, (ShotRegion{c.scale, 1000, 0, 400, 300, c.scaled}));
        ASSERT_EQ(grab->windows.size(), 1u) << c.scale;
        EXPECT_EQ(grab->windows[0], c.offered) << c.scale;
    }
    // A 39-pixel window stays out even when the image doubles it.
    auto screen = one_monitor(800, 600);
    // Doubled it would be 78 wide, so the limit must be tested before scaling.
    screen.wins = {win("narrow", 1010, 20, 39, 100)};
    EXPECT_TRUE(grab_screen(screen)->windows.empty());
}

TEST(Grab, WindowsGoFrontmostFirstAndEqualPositionsKeepTheirOrder) {
    auto screen = one_monitor();
    // The unreadable positions stand among the others so that their rank shows: the expected order
    // is the one where they count as 0 and ties keep the order of the list, which puts both ahead
    // of "zero".
    screen.wins = {win("five", 1010, 10, 50, 50, 5), win("unread-1", 1010, 10, 50, 50, std::nullopt),
                   win("nine", 1010, 10, 50, 50, 9), win("unread-2", 1010, 10, 50, 50, std::nullopt),
                   win("zero", 1010, 10, 50, 50, 0)};
    auto grab = grab_screen(screen);
    ASSERT_TRUE(grab) << grab.error();
    std::vector<std::string> titles;
    for (const auto& w : grab->windows) titles.push_back(w.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"nine", "five", "unread-1", "unread-2", "zero"}));
    // The text fixes the key order as well; a JSON object with sorted keys would begin with "h".
    EXPECT_EQ(windows_json(grab->windows)[0].dump(), R"({"x":10,"y":10,"w":50,"h":50,"title":"nine"})");

    // A window list that cannot be read does not fail the grab: the picture is still given, with
    // no windows.
    screen.windows_fail = true;
    EXPECT_TRUE(grab_screen(screen)->windows.empty());
}

TEST(Grab, TheMonitorUnderThePointerElseTheOneAtTheOriginElseTheFirst) {
    struct Case {
        const char* what;
        std::optional<FakeScreen::Point> at;
        std::int32_t expected_x;
    };
    // 1399.9 and 299 lie on the last pixel of the second monitor, just inside its exclusive edges.
    // The other fallbacks end at the monitor that covers (0, 0).
    const Case cases[] = {
        {"pointer on the second", FakeScreen::Point{1399.9, 299}, 1000},
        {"pointer on the first", FakeScreen::Point{0, 0}, 0},
        {"pointer outside every monitor", FakeScreen::Point{5000, 5000}, 0},
        {"pointer NaN", FakeScreen::Point{std::nan(""), 10}, 0},
        {"pointer unreadable", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto screen = one_monitor();
        screen.at = c.at;
        auto grab = grab_screen(screen);
        ASSERT_TRUE(grab) << c.what << ": " << grab.error();
        EXPECT_EQ(grab->region.x, c.expected_x) << c.what;
    }
    // Nothing at the origin: the first listed monitor.
    auto screen = one_monitor();
    screen.at = std::nullopt;
    // After the swap the monitor at 1000 is listed first, and the other is moved to 3000, so
    // neither covers the origin.
    std::swap(screen.screens[0], screen.screens[1]);
    screen.screens[1].x = 3000;
    EXPECT_EQ(grab_screen(screen)->region.x, 1000);

    // Unreadable monitor facts: position 0, size of the image, never below 1.
    screen = one_monitor(800, 600);
    screen.screens[1].position_ok = false;
    // With no size to compare, the image's 800 x 600 stands in and the scale is 1, although the
    // same image on a readable monitor gives 2.
    screen.screens[1].size_ok = false;
    EXPECT_EQ(grab_screen(screen)->region, (ShotRegion{1.0, 0, 0, 800, 600, false}));
    screen = one_monitor();
    screen.at = FakeScreen::Point{-1, -1};
    // Width 0 and height -5 are raised to 1, which keeps the division defined: 400 / 1 is the
    // scale of 400. A monitor this small contains no pointer, so it is reached as the first in the
    // list.
    screen.screens = {{1000, 0, 0, -5, 400, 300}};
    EXPECT_EQ(grab_screen(screen)->region, (ShotRegion{400.0, 1000, 0, 1, 1, true}));
}

TEST(Grab, FailuresCarryTheirOwnText) {
    FakeScreen none;
    none.at = FakeScreen::Point{5, 5};
    EXPECT_EQ(grab_screen(none).error(), "no screen");
    none.list_fails = true;
    EXPECT_EQ(grab_screen(none).error(), "monitors unreadable");
    auto refused = one_monitor();
    // The refusal belongs to the chosen monitor; the grab does not turn to the other one, whose
    // image could be read.
    refused.screens[1].image_ok = false;
    EXPECT_EQ(grab_screen(refused).error(), "capture refused");
}

// The PNG decodes to the same pixels, and every row is stored without a filter.
TEST(Png, FastUnfilteredRgbaThatDecodesToThePixels) {
    Image img{37, 5, {}};
    for (std::size_t i = 0; i < 37 * 5 * 4; ++i) img.rgba.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();

    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size()));
    // Set before the buffer is made, because PNG_IMAGE_SIZE depends on the format.
    read.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(read.width, 37u);
    EXPECT_EQ(read.height, 5u);
    EXPECT_EQ(pixels, img.rgba);

    // IHDR: colour type 6 (RGBA), 8 bits; the IDAT stream inflates to rows that start with 0.
    const auto& b = *png;
    // The signature takes 8 bytes, the chunk's length and type 8 more, and width and height
    // another 8, so the bit depth is byte 24 and the colour type byte 25.
    EXPECT_EQ(b[24], 8);
    EXPECT_EQ(b[25], 6);
    std::vector<std::uint8_t> idat;
    for (std::size_t at = 8; at + 8 <= b.size();) {
        const std::size_t len = (std::size_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
        // The compressed data may be split over several chunks, so the parts are joined before
        // inflating; together they form one zlib stream.
        if (std::string(b.begin() + at + 4, b.begin() + at + 8) == "IDAT")
            idat.insert(idat.end(), b.begin() + at + 8, b.begin() + at + 8 + len);
        // The stored length covers the data alone; length field, type and checksum add 4 bytes
        // each.
        at += 12 + len;
    }
    // Each row is one filter byte and 37 x 4 pixel bytes, 149 in all, so five rows take 745.
    std::vector<std::uint8_t> raw(5 * (1 + 37 * 4));
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
    ASSERT_EQ(raw_len, raw.size());
    for (int row = 0; row < 5; ++row) EXPECT_EQ(raw[row * (1 + 37 * 4)], 0) << row;

    EXPECT_FALSE(encode_png(Image{}));
    // A 2 x 2 picture needs 16 bytes; with 15 the encoder must refuse rather than read past the
    // end.
    EXPECT_FALSE(encode_png(Image{2, 2, std::vector<std::uint8_t>(15)}));
}

TEST(Numbers, CoordinatesSaturateAndNaNIsZero) {
    struct Case {
        double in;
        std::int32_t truncated, rounded;
    };
    // Halves round away from zero, so 2.5 gives 3 and -0.5 gives -1. 2147483647.6 would round to
    // one more than 32 bits can hold and must stop at the maximum. Converting such values, or NaN,
    // straight to an integer is undefined in C++.
    const Case cases[] = {
        {0.5, 0, 1},          {-0.5, 0, -1},          {2.5, 2, 3},
        {-1.7, -1, -2},       {1e300, INT32_MAX, INT32_MAX}, {-1e300, INT32_MIN, INT32_MIN},
        {std::nan(""), 0, 0}, {2147483647.6, INT32_MAX, INT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_i32(c.in), c.truncated) << c.in;
        EXPECT_EQ(round_to_i32(c.in), c.rounded) << c.in;
    }
}

}  // namespace
