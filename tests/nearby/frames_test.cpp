// The frame reader takes bytes as the network cuts them; every cut of the same stream must
// give the same frames, and hostile lengths and text end the stream cleanly.
#include "nearby/events.h"
#include "nearby/frames.h"
#include "nearby/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wl::nearby;

namespace {

using wl::nearby::testing::frame;

struct Outcome {
    std::vector<std::string> frames;
    std::optional<FrameReader::Error> error;
    bool partial = false;
};

// Feeds the stream in chunks of at most piece bytes; piece must not be zero, or the loop never
// advances. feed() may stop at the end of a frame with part of the chunk unused, so the rest is
// fed again and one chunk can yield several frames. After an error nothing more is fed.
Outcome read_in_pieces(std::string_view stream, std::size_t piece) {
    FrameReader r;
    Outcome out;
    while (!stream.empty() && !out.error) {
        auto chunk = stream.substr(0, piece);
        stream.remove_prefix(chunk.size());
        while (!chunk.empty()) {
            auto step = r.feed(chunk);
            chunk.remove_prefix(step.used);
            if (step.frame) out.frames.push_back(std::move(*step.frame));
            if (step.error) {
                out.error = step.error;
                break;
            }
        }
    }
    out.partial = r.partial();
    return out;
}

}  // namespace

TEST(FrameReader, GivesTheSameFramesHoweverTheBytesAreCut) {
    const std::string stream = frame("hello") + frame("") + frame("grüße") + frame(std::string(70'000, 'x'));
    // The stream has 9 + 4 + 11 + 70004 = 70028 bytes. Pieces of 1 and 3 cut through length
    // fields, 1 also splits the two-byte letters, 65536 spreads the last frame over two chunks,
    // and the full size delivers all four frames at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{65'536},
                              stream.size()}) {
        auto out = read_in_pieces(stream, piece);
        ASSERT_FALSE(out.error) << piece;
        ASSERT_EQ(out.frames.size(), 4u) << piece;
        EXPECT_EQ(out.frames[0], "hello");
        EXPECT_EQ(out.frames[1], "");
        EXPECT_EQ(out.frames[2], "grüße");
        EXPECT_EQ(out.frames[3].size(), 70'000u);
        EXPECT_FALSE(out.partial);
    }
}

TEST(FrameReader, RefusesLengthsAboveTheLimitAndInvalidText) {
    using E = FrameReader::Error;
    struct Case {
        const char* name;
        std::string stream;
        std::size_t frames;
        std::optional<E> error;
    };
    const std::string max(kMaxFrameBytes, 'a');
    // A frame completed before the error still counts, as in "after a good frame". The invalid
    // texts include U+D800 as ed a0 80 and U+110000 as f4 90 80 80. The cut sequence is wrong only
    // because the frame ends there.
    const Case cases[] = {
        {"exactly the limit", frame(max), 1, std::nullopt},
        {"one above the limit", std::string("\x00\x40\x00\x01", 4), 0, E::too_big},
        {"largest length field", std::string("\xff\xff\xff\xff", 4), 0, E::too_big},
        {"after a good frame", frame("ok") + std::string("\x00\x40\x00\x01", 4), 1, E::too_big},
        {"lone continuation byte", frame("a\x80z"), 0, E::invalid_text},
        {"overlong slash", frame("\xc0\xaf"), 0, E::invalid_text},
        {"surrogate", frame("\xed\xa0\x80"), 0, E::invalid_text},
        {"above U+10FFFF", frame("\xf4\x90\x80\x80"), 0, E::invalid_text},
        {"cut sequence at the end", frame("abc\xe2\x82"), 0, E::invalid_text},
        {"four-byte sequence", frame("\xf0\x9f\x98\x80"), 1, std::nullopt},
        {"NUL is text", frame(std::string("a\0b", 3)), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Byte by byte and all at once must agree on both the frames and the error.
        for (std::size_t piece : {std::size_t{1}, c.stream.size()}) {
            auto out = read_in_pieces(c.stream, piece);
            EXPECT_EQ(out.frames.size(), c.frames) << c.name;
            EXPECT_EQ(out.error, c.error) << c.name;
        }
    }
}

TEST(FrameReader, KnowsWhenAFrameHasBegunAndNotEnded) {
    const std::string f = frame("abcdef");
    for (std::size_t cut = 0; cut <= f.size(); ++cut) {
        auto out = read_in_pieces(f.substr(0, cut), 2);
        // The frame has 4 + 6 = 10 bytes. Cuts of 1 to 9 are partial, including those inside the
        // length; 0 and 10 fall between frames.
        EXPECT_EQ(out.partial, cut > 0 && cut < f.size()) << cut;
    }
}

TEST(FrameReader, HoldsNoMoreThanTheBytesThatArrived) {
    // A peer announces the largest frame and sends a few bytes: the reader must not have
    // set aside the announced length.
    FrameReader r;
    // The largest allowed length, so the header alone is no error.
    auto h = frame_header(kMaxFrameBytes);
    auto step = r.feed(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
    EXPECT_FALSE(step.error);
    step = r.feed("0123456789");
    EXPECT_EQ(step.used, 10u);
    EXPECT_FALSE(step.frame);
    EXPECT_TRUE(r.partial());
    EXPECT_LT(r.held_bytes(), 4096u);
    const std::string mib(1 << 20, 'm');
    EXPECT_EQ(r.feed(mib).used, mib.size());
    // 1 MiB and ten bytes have arrived. The bound of 2 MiB leaves room for a buffer that grows by
    // doubling.
    EXPECT_LE(r.held_bytes(), 2u << 20);
}

TEST(Utf8, AgreesOnTheBoundaries) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // Pairs on both sides of each length's limits: c2 80 is U+0080, while c1 bf would be U+007F in
    // too many bytes. ed 9f bf and ee 80 80 are U+D7FF and U+E000, either side of the surrogates;
    // f4 8f bf bf is U+10FFFF, the last code point. "abcdefg" plus c3 puts an unfinished sequence
    // into the eighth byte.
    const Case cases[] = {
        {"", true},
        {"plain ascii text longer than eight", true},
        {"\xc2\x80", true},
        {"\xc1\xbf", false},
        {"\xdf\xbf", true},
        {"\xe0\x9f\xbf", false},
        {"\xe0\xa0\x80", true},
        {"\xed\x9f\xbf", true},
        {"\xee\x80\x80", true},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xf0\x90\x80\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"abcdefg\xc3", false},
        {"\xe2\x28\xa1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
}
