/*
 * Checks which JSON texts the strict reader, the record reader and the meta reader refuse: raw NUL
 * bytes and nesting deeper than 128 levels.
 */
#include "localstore/strict_json.h"

#include "localstore/manifest.h"
#include "localstore/meta.h"

#include <gtest/gtest.h>

#include <string>

using namespace wl::localstore;
using namespace std::literals;

// The JSON library reads a NUL byte as the end of its input, so whatever follows one would be
// ignored; the readers refuse the text instead. An escaped \u0000 is a character like others.
TEST(StrictJson, ANulByteEndsNothing) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    // The sv suffix keeps each literal's full length; as plain C strings they would end at the
    // first NUL and the junk would never reach the parser.
    const Case cases[] = {
        {"{\"entries\":{}}\0junk"sv, false},
        {"{\"entries\":{}}\0"sv, false},
        {"\0{}"sv, false},
        {"{\"a\":\"x\0y\"}"sv, false},
        {"[1,\0 2]"sv, false},
        {"{\"a\":\"x\\u0000y\"}"sv, true},
        {"{\"entries\":{}}"sv, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_strict(c.text).has_value(), c.accepted) << c.text;
        // The other texts have no entries map, so reading them as records would say nothing about
        // the NUL.
        if (c.text.starts_with("{\"entries\"")) {
            EXPECT_EQ(read_manifest(c.text).has_value(), c.accepted) << c.text;
        }
    }
    EXPECT_EQ(parse_strict("{\"a\":\"x\\u0000y\"}")->at("a"), "x\0y"s);
}

TEST(StrictJson, XWlMetaWithAnEncodedNulIsRefused) {
    const std::string fields = R"({"id":"i","name":"n","workspace":"W","version":"v","sha":""})";
    struct Case {
        std::string header;
        bool accepted;
    };
    // A %00 becomes a raw NUL only in decode_form_value, so the header itself is still usable and
    // read_meta does the refusing. The JSON escape passes through the decoding as plain text.
    const Case cases[] = {
        {fields, true},
        {fields + "%00junk", false},
        {fields + "%00", false},
        {R"({"id":"i%00","name":"n","workspace":"W","version":"v","sha":""})", false},
        {R"({"id":"i\u0000","name":"n","workspace":"W","version":"v","sha":""})", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(header_usable(c.header)) << c.header;
        EXPECT_EQ(read_meta(decode_form_value(c.header)).has_value(), c.accepted) << c.header;
    }
}

TEST(StrictJson, NestingStopsAt128) {
    // Builds n opening and n closing brackets: 3 gives [[[]]].
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_strict(nested(128)));
    EXPECT_FALSE(parse_strict(nested(129)));
    EXPECT_FALSE(parse_strict(nested(200'000)));
}
