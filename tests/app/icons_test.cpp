// The part icons in the program: 8-bit RGBA PNGs of the sizes their rows give, drawn in their
// colours, and the program's own icon taken from the main part's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/icons.h"
#include "app/parts.h"

namespace {

// Reads four bytes, most significant first, as PNG stores its integers: 00 00 01 00 gives 256. The
// bytes are widened before the shift, since a high byte moved up by 24 would not fit a signed int.
// The caller makes sure that at + 3 lies inside the span.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Sample {
    int x, y;
    std::uint32_t rgb;  // 0xRRGGBB, opaque; kClear for a transparent pixel
};
// The set top byte keeps this marker apart from every 0xRRGGBB colour, so opaque black stays
// usable as a sample.
constexpr std::uint32_t kClear = 0xFF000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;

TEST(PartIcons, AreRgbaPngsOfTheirSizesInTheirColours) {
    struct Case {
        std::string_view label;
        int size;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"main", 128, {{0, 0, kClear}, {64, 18, kWhite}, {64, 64, 0x0E1E41}, {36, 36, 0x0E1E41}, {92, 92, 0x16A99F}}},
        {"chat", 256, {{0, 0, kClear}, {20, 128, 0x2FBDB9}, {128, 124, kWhite}, {113, 124, 0x2FBDB9}, {128, 60, kWhite}}},
        {"day", 128, {{0, 0, kClear}, {8, 64, 0xE8920C}, {64, 26, kWhite}}},
        {"studio", 256, {{0, 0, kClear}, {128, 40, 0x4F46E5}, {128, 128, kWhite}, {68, 68, kWhite}}},
    };
    // The loop indexes the table by case number, so a differing row count has to stop the test
    // here.
    ASSERT_EQ(wl::part_table().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& row = wl::part_table()[i];
        SCOPED_TRACE(std::string(row.label));
        EXPECT_EQ(row.label, c.label);
        const auto png = row.icon;
        // The signature takes 8 bytes and the IHDR chunk 25, together 33, so the fixed header
        // offsets read below are in range.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(be32(png, 16), static_cast<std::uint32_t>(c.size));
        EXPECT_EQ(be32(png, 20), static_cast<std::uint32_t>(c.size));
        EXPECT_EQ(png[24], 8) << "bit depth";
        EXPECT_EQ(png[25], 6) << "colour type RGBA";

        auto picture = wl::decode_picture(png);
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width, c.size);
        ASSERT_EQ(picture->height, c.size);
        for (const auto& s : c.samples) {
            // Rows lie one after another at four bytes a pixel: in a 128-wide picture the sample
            // (64, 18) starts at (18 * 128 + 64) * 4 = 9472. The size assertions above keep this
            // inside the buffer.
            const std::uint8_t* p = picture->rgba.data() + (static_cast<std::size_t>(s.y) * c.size + s.x) * 4;
            // A transparent pixel is judged by its alpha alone; its colour bytes may hold
            // anything.
            if (s.rgb == kClear) {
                EXPECT_EQ(p[3], 0) << s.x << "," << s.y;
                continue;
            }
            EXPECT_EQ(p[3], 255) << s.x << "," << s.y;
            const std::uint32_t got = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            EXPECT_EQ(got, s.rgb) << s.x << "," << s.y << " " << std::hex << got;
        }
    }
}

TEST(PartIcons, TheProgramsIconIsTheMainPartsPicture) {
    auto own = wl::default_window_icon();
    auto main = wl::decode_picture(wl::part_table().front().icon);
    ASSERT_TRUE(own && main);
    EXPECT_EQ(own->width, 128);
    EXPECT_EQ(own->rgba, main->rgba);
}

TEST(PartIcons, BytesThatAreNoPictureDecodeToNothing) {
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(wl::decode_picture({}));
    EXPECT_FALSE(wl::decode_picture(garbage));
}

}  // namespace
