// Reading PNG files that another program wrote: every kind of PNG comes out as 8-bit RGBA, and
// files that are cut short, corrupt or too large give a clean error before any large memory is
// taken.
#include <gtest/gtest.h>

#include "capture/png.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using wl::capture::decode_png;
using Bytes = std::vector<std::uint8_t>;

// What write_png puts into the file's header and its colour tables. An empty palette or alpha
// means that the chunk is left out.
struct Spec {
    std::uint32_t width, height;
    int color_type, bit_depth;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<std::uint8_t> alpha;  // tRNS for palette entries
};

// The defaults let a table row name only what its kind of picture needs, usually size, colour type
// and depth.
Spec spec(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, bool interlaced = false,
          std::vector<png_color> palette = {}, std::vector<std::uint8_t> alpha = {}) {
    return Spec{width, height, color_type, bit_depth, interlaced, std::move(palette), std::move(alpha)};
}

// libpng calls this for each piece it writes. The io pointer is the Bytes that write_png
// registered, so the pieces must go on the end, in order, to make up the file.
void append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// A PNG with these rows of raw samples, written by libpng itself.
Bytes write_png(const Spec& s, const std::vector<Bytes>& rows) {
    Bytes out;
    // No error callbacks are given and no setjmp is made, so a Spec that libpng rejects ends the
    // whole test program. Callers must pass a combination of colour type and depth that PNG
    // allows.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and its alpha have to be set before png_write_info, which writes both ahead of
    // the pixels. The alpha may be shorter than the palette: entries past its end are opaque.
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
    if (!s.alpha.empty())
        png_set_tRNS(png, info, const_cast<png_bytep>(s.alpha.data()), static_cast<int>(s.alpha.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // Only pointers into the caller's rows are kept, so there must be s.height rows, each long
    // enough for the width. Interlaced pictures take the same full rows, as png_write_image makes
    // the passes itself.
    for (const auto& r : rows) pointers.push_back(const_cast<png_bytep>(r.data()));
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// PNG numbers have the high byte first: 300 goes out as 0, 0, 1, 44.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the data alone, while the checksum covers the type and the data. An empty
// chunk therefore still takes 12 bytes: length, type and checksum, four each.
void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A file that claims a picture of this size (8-bit RGBA) and holds a few bytes of pixel data.
Bytes claiming(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    // The checksums are right, so an error for such a file has to come from its size or its
    // missing pixels. The file stays tiny even where the claim is 30'000 x 30'000, which would
    // need 3.6 billion bytes as RGBA.
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff});
    chunk(out, "IEND", {});
    return out;
}

TEST(DecodePng, EveryKindOfPngComesOutAsRgba) {
    struct Case {
        const char* what;
        Spec spec;
        std::vector<Bytes> rows;
        Bytes rgba;  // the 2 x 1 picture, left to right
    };
    // Samples narrower than a byte fill it from the top bit: 0b01000000 is a black pixel, then a
    // white one, and 0x01 is palette entry 0, then entry 1. Of 16-bit samples the high byte comes
    // first and is the one kept.
    const Case cases[] = {
        {"rgba", spec(2, 1, PNG_COLOR_TYPE_RGBA, 8), {{1, 2, 3, 4, 250, 251, 252, 253}}, {1, 2, 3, 4, 250, 251, 252, 253}},
        {"rgb", spec(2, 1, PNG_COLOR_TYPE_RGB, 8), {{1, 2, 3, 7, 8, 9}}, {1, 2, 3, 255, 7, 8, 9, 255}},
        {"grey", spec(2, 1, PNG_COLOR_TYPE_GRAY, 8), {{10, 200}}, {10, 10, 10, 255, 200, 200, 200, 255}},
        {"grey, 1 bit", spec(2, 1, PNG_COLOR_TYPE_GRAY, 1), {{0b01000000}}, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey and alpha", spec(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8), {{10, 20, 30, 40}}, {10, 10, 10, 20, 30, 30, 30, 40}},
        {"rgb, 16 bits", spec(2, 1, PNG_COLOR_TYPE_RGB, 16), {{1, 0, 2, 0, 3, 0, 0xfe, 0, 0xfd, 0, 0xfc, 0}},
         {1, 2, 3, 255, 0xfe, 0xfd, 0xfc, 255}},
        {"palette, 4 bits, one entry transparent",
         spec(2, 1, PNG_COLOR_TYPE_PALETTE, 4, false, {{9, 8, 7}, {6, 5, 4}}, {0}),
         {{0x01}},
         {9, 8, 7, 0, 6, 5, 4, 255}},
    };
    for (const auto& c : cases) {
        auto image = decode_png(write_png(c.spec, c.rows));
        ASSERT_TRUE(image) << c.what << ": " << image.error();
        EXPECT_EQ(image->width, 2u) << c.what;
        EXPECT_EQ(image->height, 1u) << c.what;
        EXPECT_EQ(image->rgba, c.rgba) << c.what;
    }

    // Interlaced rows come out in their places.
    const Spec interlaced = spec(9, 9, PNG_COLOR_TYPE_RGB, 8, true);
    // Interlacing works in 8 x 8 blocks, so 9 x 9 leaves partial blocks at the right and bottom
    // edges. Each pixel holds its own place, and the largest product, 64, fits a byte.
    std::vector<Bytes> rows;
    for (std::uint8_t y = 0; y < 9; ++y) {
        Bytes row;
        for (std::uint8_t x = 0; x < 9; ++x) row.insert(row.end(), {x, y, static_cast<std::uint8_t>(x * y)});
        rows.push_back(row);
    }
    auto image = decode_png(write_png(interlaced, rows));
    ASSERT_TRUE(image) << image.error();
    for (std::uint8_t y = 0; y < 9; ++y)
        for (std::uint8_t x = 0; x < 9; ++x) {
            // The rows lie without padding: pixel (8, 8) starts at byte 320 of 324.
            const std::uint8_t* p = image->rgba.data() + (std::size_t{y} * 9 + x) * 4;
            EXPECT_EQ(Bytes(p, p + 4), (Bytes{x, y, static_cast<std::uint8_t>(x * y), 255})) << +x << "," << +y;
        }
}

TEST(DecodePng, BrokenAndOversizedFilesGiveAnError) {
    const Bytes good = write_png(spec(2, 2, PNG_COLOR_TYPE_RGB, 8), {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}});
    // The undamaged file must decode, or the errors below would prove nothing about the damage
    // done to it.
    ASSERT_TRUE(decode_png(good));
    Bytes bad_crc = good;
    // The signature takes 8 bytes, then come the chunk's length and type with 4 each and 13 bytes
    // of header data, so the checksum starts at 29.
    bad_crc[29] ^= 0xff;  // the IHDR's checksum
    Bytes bad_pixels = good;
    // IDAT starts at 33 and its data at 41. The loop runs on over IDAT's checksum and stops before
    // the last 12 bytes, which are the whole IEND chunk.
    for (std::size_t i = 41; i + 12 < bad_pixels.size(); ++i) bad_pixels[i] = 0xa5;  // inside IDAT
    const std::string text = "<html>not a picture</html>";
    struct Case {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"empty", {}},
        {"a text", Bytes(text.begin(), text.end())},
        {"the signature alone", Bytes(good.begin(), good.begin() + 8)},
        {"cut in the header", Bytes(good.begin(), good.begin() + 20)},
        {"cut in the pixels", Bytes(good.begin(), good.end() - 20)},
        {"header checksum wrong", bad_crc},
        {"pixel data corrupt", bad_pixels},
        {"wider than the side limit", claiming(wl::capture::kMaxPictureSide + 1, 1)},
        {"more pixels than the limit", claiming(30'000, 30'000)},
        {"no pixels", claiming(0, 5)},
    };
    // Only a text of some kind is required here, not its wording.
    for (const auto& c : cases) {
        auto image = decode_png(c.file);
        ASSERT_FALSE(image) << c.what;
        EXPECT_FALSE(image.error().empty()) << c.what;
    }
}

}  // namespace
