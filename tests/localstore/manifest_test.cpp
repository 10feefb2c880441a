/*
 * Pins down the manifest's text form: the exact bytes written, the forms accepted when reading,
 * and the records refused as a whole. The writer tests compare with fixed text and read it back,
 * so both directions have to agree. The reader tests go through tables of small records, one rule
 * to a row. Reading is looser than writing: array forms, missing trailing fields and unknown keys
 * are accepted, but what is written has a single form.
 */
#include "localstore/manifest.h"

#include <gtest/gtest.h>

#include <string>

using namespace wl::localstore;

namespace {

// What a new Manifest writes, with no newline at the end. Its layout is 2, while a record read
// without a layout gets 0, so the two can be told apart.
const char* const kEmpty = "{\n  \"entries\": {},\n  \"limit\": 10737418240,\n  \"layout\": 2\n}";

Manifest two_entries() {
    Manifest m;
    // Put in before a1 although it sorts after it: the expected text has a1 first, so the order of
    // insertion must not show.
    m.entries["b2"] = Entry{"b2", "Acme/Sales/report.pdf", "7", "ab", 12, -5, Keep::always, "o1", "f1", "i1"};
    m.entries["a1"] = Entry{"a1", "Acme/Not in a flow/\"q\"\\\t\x01.txt", "", "", 0, 0, Keep::online, "", "", ""};
    m.limit = 536870912;
    // Differs from the default, so a writer that put a fixed layout in the text would be caught.
    m.layout = 7;
    return m;
}

}  // namespace

TEST(ManifestWriter, GoldenBytes) {
    EXPECT_EQ(write_manifest(Manifest{}), kEmpty);
    // Indentation, field order and empty fields are all part of the comparison; a change to any of
    // them changes the saved bytes.
    const std::string two =
        "{\n"
        "  \"entries\": {\n"
        "    \"a1\": {\n"
        "      \"id\": \"a1\",\n"
        "      \"rel\": \"Acme/Not in a flow/\\\"q\\\"\\\\\\t\\u0001.txt\",\n"
        "      \"version\": \"\",\n"
        "      \"sha\": \"\",\n"
        "      \"size\": 0,\n"
        "      \"mtime\": 0,\n"
        "      \"keep\": \"online\",\n"
        "      \"org\": \"\",\n"
        "      \"flow\": \"\",\n"
        "      \"item\": \"\"\n"
        "    },\n"
        "    \"b2\": {\n"
        "      \"id\": \"b2\",\n"
        "      \"rel\": \"Acme/Sales/report.pdf\",\n"
        "      \"version\": \"7\",\n"
        "      \"sha\": \"ab\",\n"
        "      \"size\": 12,\n"
        "      \"mtime\": -5,\n"
        "      \"keep\": \"always\",\n"
        "      \"org\": \"o1\",\n"
        "      \"flow\": \"f1\",\n"
        "      \"item\": \"i1\"\n"
        "    }\n"
        "  },\n"
        "  \"limit\": 536870912,\n"
        "  \"layout\": 7\n"
        "}";
    EXPECT_EQ(write_manifest(two_entries()), two);
    auto back = read_manifest(two);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, two_entries());
}

TEST(ManifestWriter, InvalidUtf8IsWrittenReadable) {
    Manifest m;
    // The byte 0xff cannot occur in UTF-8, and the reader refuses a record with such a string. The
    // writer therefore has to replace it, or one odd file name would make the whole manifest
    // unreadable.
    m.entries["x"] = Entry{"x", "bad\xff name", "", "", 0, 0, Keep::opened, "", "", ""};
    auto back = read_manifest(write_manifest(m));
    ASSERT_TRUE(back) << back.error();
    // The bad byte comes back as the three bytes of U+FFFD, so such a name does not survive a
    // round trip unchanged.
    EXPECT_EQ(back->entries.at("x").rel, "bad\xEF\xBF\xBD name");
}

TEST(ManifestReader, AcceptedForms) {
    // Seven values are the shortest entry accepted as an array; org, flow and item are left out at
    // the end.
    const std::string e7 = R"(["i","r","v","s",1,2,"opened"])";
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
        std::uint64_t limit;
        std::uint32_t layout;
    };
    // In the array form the position decides: [{}, 5, 9] gives limit 5 and layout 9. What is left
    // out becomes default_limit and 0. The row with the largest 64-bit and 32-bit values shows
    // that they arrive without rounding or clamping.
    const Case cases[] = {
        {"entries only: layout 0", R"({"entries":{}})", 0, default_limit, 0},
        {"array with entries only", R"([{}])", 0, default_limit, 0},
        {"array of three", R"([{}, 5, 9])", 0, 5, 9},
        {"unknown keys skipped, even duplicated", R"({"x":{"a":1,"a":2},"entries":{},"y":[1]})", 0, default_limit, 0},
        {"entry as array of seven", R"({"entries":{"i":)" + e7 + "}}", 1, default_limit, 0},
        {"layout above 2 kept", R"({"entries":{},"layout":4294967295,"limit":18446744073709551615})", 0,
         18446744073709551615ull, 4294967295u},
        {"surrounding whitespace", " \t\r\n{\"entries\":{}}\n ", 0, default_limit, 0},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.text);
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        EXPECT_EQ(m->entries.size(), c.entries) << c.name;
        EXPECT_EQ(m->limit, c.limit) << c.name;
        EXPECT_EQ(m->layout, c.layout) << c.name;
    }
}

TEST(ManifestReader, EntryFieldsAndDefaults) {
    auto m = read_manifest(R"({"entries":{
        "k":{"id":"other","rel":"a/b","version":"3","sha":"s","size":0,"mtime":-5,"keep":{"online":null},"extra":[1]},
        "d":{"id":"first","rel":"x","version":"","sha":"","size":1,"mtime":1,"keep":"opened"},
        "d":{"id":"later","rel":"y","version":"","sha":"","size":2,"mtime":2,"keep":"always"}},
        "limit":1})");
    ASSERT_TRUE(m) << m.error();
    const Entry& k = m->entries.at("k");
    EXPECT_EQ(k.id, "other");  // the id is not compared with its key
    EXPECT_EQ(k.mtime, -5);
    EXPECT_EQ(k.keep, Keep::online);
    // The record has no org, which reads as empty text and not as a fault.
    EXPECT_EQ(k.org, "");
    // For a repeated entry key the later entry replaces the earlier one, unlike a repeated field
    // inside an entry, which is refused.
    EXPECT_EQ(m->entries.at("d").id, "later");
    // Entry k was read with the object form of keep and is written back as a plain string. The
    // surviving d is always, so this match can come from k alone.
    EXPECT_NE(write_manifest(*m).find("\"keep\": \"online\""), std::string::npos);
    // Unknown keys are skipped on reading and so are lost at the next save.
    EXPECT_EQ(write_manifest(*m).find("extra"), std::string::npos);
}

TEST(ManifestReader, RefusesTheWholeFile) {
    // The smallest sound set of fields. Rows that append to it fail because of what they add.
    const std::string ok = R"("id":"i","rel":"r","version":"v","sha":"s","size":1,"mtime":2,"keep":"opened")";
    auto with = [&](std::string fields) { return "{\"entries\":{\"i\":{" + fields + "}}}"; };
    struct Case {
        const char* why;
        std::string text;
    };
    // Many rows stand just past a limit: 18446744073709551616, 9223372036854775808 and 4294967296
    // are each one too many for size, mtime and layout. 1e2 is a whole number but is refused for
    // how it is written. The last two rows put the fault under an unknown key, so a skipped value
    // is still checked for UTF-8 and depth.
    const Case cases[] = {
        {"empty", ""},
        {"not json", "nope"},
        {"byte-order mark", "\xEF\xBB\xBF{\"entries\":{}}"},
        {"second value", R"({"entries":{}} {})"},
        {"stray character", R"({"entries":{}}x)"},
        {"no entries", "{}"},
        {"entries not an object", R"({"entries":[]})"},
        {"string record", R"("entries")"},
        {"null record", "null"},
        {"empty array", "[]"},
        {"array of four", "[{},1,2,3]"},
        {"record key twice", R"({"entries":{},"limit":1,"limit":2})"},
        {"entry key twice", with(ok + R"(,"rel":"again")")},
        {"missing sha", with(R"("id":"i","rel":"r","version":"v","size":1,"mtime":2,"keep":"opened")")},
        {"keep with capital", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1,"mtime":2,"keep":"Always")")},
        {"keep object with two members", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1,"mtime":2,"keep":{"online":null,"opened":null})")},
        {"keep object named twice", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1,"mtime":2,"keep":{"online":null,"online":null})")},
        {"keep object with a value", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1,"mtime":2,"keep":{"online":1})")},
        {"size -1", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":-1,"mtime":2,"keep":"opened")")},
        {"size 1.5", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1.5,"mtime":2,"keep":"opened")")},
        {"size 1e2", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1e2,"mtime":2,"keep":"opened")")},
        {"size null", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":null,"mtime":2,"keep":"opened")")},
        {"size too big", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":18446744073709551616,"mtime":2,"keep":"opened")")},
        {"mtime too big", with(R"("id":"i","rel":"r","version":"v","sha":"s","size":1,"mtime":9223372036854775808,"keep":"opened")")},
        {"org null", with(ok + R"(,"org":null)")},
        {"layout too big", R"({"entries":{},"layout":4294967296})"},
        {"entry array of six", R"({"entries":{"i":["i","r","v","s",1,2]}})"},
        {"entry array of eleven", R"({"entries":{"i":["i","r","v","s",1,2,"opened","","","",""]}})"},
        {"invalid utf-8 in a string", "{\"entries\":{},\"x\":\"\xff\"}"},
        {"nested too deeply", "{\"entries\":{},\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_manifest(c.text)) << c.why;
}

TEST(KeepMode, BothFormsAndNamedErrors) {
    EXPECT_EQ(parse_keep_mode_text(R"( "opened")").value(), Keep::opened);
    EXPECT_EQ(parse_keep_mode_text(R"({"opened":null})").value(), Keep::opened);
    // The escape stands for the letter a, so it must be decoded before the word is compared.
    EXPECT_EQ(parse_keep_mode_text(R"("\u0061lways")").value(), Keep::always);
    auto bad = parse_keep_mode_text(R"("sometimes")");
    ASSERT_FALSE(bad);
    // The message has to name both the word that was given and the words allowed.
    EXPECT_NE(bad.error().find("sometimes"), std::string::npos);
    EXPECT_NE(bad.error().find("always, opened or online"), std::string::npos);
    // An object must hold one known name, and the array form that entries may take does not apply
    // to a mode.
    for (const char* t : {"null", "1", R"({"opened":null,"online":null})", R"({"other":null})", "[\"opened\"]"})
        EXPECT_FALSE(parse_keep_mode_text(t)) << t;
}
