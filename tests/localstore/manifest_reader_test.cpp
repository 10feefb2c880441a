// The byte reader against the earlier tree reader over many broken and odd records: both
// accept the same texts with the same result, and where the tree reader refused a record for
// its values (not its JSON syntax) the byte reader gives the same text.
#include "localstore/manifest.h"

#include "tree_manifest_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace wl::localstore;

namespace {

// Sound records to start mutating from. Between them they hold the object and array forms, escaped
// and raw multi-byte text, repeated keys, skipped values and integers at the ends of their ranges.
// The static is built once and shared by reference, as the tests ask for it thousands of times.
const std::vector<std::string>& seeds() {
    static const std::vector<std::string> s = {
        R"({"entries":{"a":{"id":"a","rel":"r/\u00e9\ud83d\ude00","version":"1","sha":"s","size":1,"mtime":-2,"keep":"opened","org":"o","flow":"f","item":"i"}},"limit":5,"layout":2})",
        R"({"entries":{"b":["b","x","v","s",0,9223372036854775807,{"online":null},"o"],"a":{"id":"a","rel":"q","version":"","sha":"","size":18446744073709551615,"mtime":-9223372036854775808,"keep":{"always":null}}}})",
        R"([{"k":{"id":"k","rel":"r","version":"v","sha":"s","size":3,"mtime":4,"keep":"always","x":[1,{"y":null,"y":true}]}},7,8])",
        R"({"x":{"a":1,"a":[false,-0,1.5e3,"\"\\\/\b\f\n\r\t"]},"entries":{"d":{"id":"1","rel":"a","version":"","sha":"","size":1,"mtime":1,"keep":"opened"},"d":{"id":"2","rel":"b","version":"","sha":"","size":2,"mtime":2,"keep":"online"}}})",
        R"({"entries":{"e":["e","r","v","s",1,2,"opened","","",""]},"layout":0,"limit":0})",
        "{\"entries\":{\"u\":{\"id\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"rel\":\"r\",\"version\":\"v\",\"sha\":\"s\",\"size\":1,\"mtime\":1,\"keep\":\"opened\"}}}",
    };
    return s;
}

// Judges one text; `why` names the mutation for a failing row.
void agree(const std::string& text, const std::string& why) {
    auto ours = read_manifest(text);
    auto tree = tree_reader::read_manifest_by_tree(text);
    // A failing ASSERT returns from this helper alone, so the calling loop goes on to the next
    // text. The conditionals keep error() from being read on a result that holds a value.
    ASSERT_EQ(ours.has_value(), tree.has_value()) << why << "\n" << text << "\nours: " << (ours ? "" : ours.error())
                                                  << "\ntree: " << (tree ? "" : tree.error());
    if (ours) {
        ASSERT_EQ(*ours, *tree) << why << "\n" << text;
    } else if (!tree.error().starts_with("[json.exception")) {
        // Reached when the tree reader's message lacks its JSON library's prefix, so the refusal
        // was about values. For syntax faults both must refuse, but the wording may differ.
        ASSERT_EQ(ours.error(), tree.error()) << why << "\n" << text;
    }
}

}  // namespace

TEST(ManifestReader, AgreesWithTheTreeReaderOnEveryOneByteChange) {
    // Structural characters, number and escape parts, whitespace, a control byte and bytes that
    // break UTF-8: a lone continuation byte, lead bytes without their followers, and 0xff, which
    // is not valid anywhere.
    const std::string alphabet = "{}[],:\"\\019-.Enu \t\x01\x80\xc3\xed\xf0\xff";
    for (std::size_t s = 0; s < seeds().size(); ++s) {
        const std::string& seed = seeds()[s];
        agree(seed, "seed " + std::to_string(s));
        // Runs one past the last byte so that the end gets insertions too; deleting and replacing
        // need a byte at i and skip that step. With 24 characters in the alphabet, a seed of 10
        // bytes would give 10 deletions, 11 cuts, 264 insertions and 240 replacements.
        for (std::size_t i = 0; i <= seed.size(); ++i) {
            if (i < seed.size()) agree(seed.substr(0, i) + seed.substr(i + 1), "delete at " + std::to_string(i));
            agree(seed.substr(0, i), "cut at " + std::to_string(i));
            for (char c : alphabet) {
                const std::string at = std::to_string(i) + " '" + std::string(1, c) + "'";
                agree(seed.substr(0, i) + c + seed.substr(i), "insert at " + at);
                if (i < seed.size()) agree(seed.substr(0, i) + c + seed.substr(i + 1), "replace at " + at);
            }
        }
    }
}

TEST(ManifestReader, AgreesWithTheTreeReaderOnRandomSplices) {
    // The fixed seed makes the engine give the same numbers on each run, so a failing round can be
    // repeated from its number.
    std::mt19937 rng(20261216);
    const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\"id\"", "\"keep\"", "\"entries\"", "null",
                                  "\"online\"", "{\"opened\":null}", "1", "-1", "1e400", "0.5", "\"size\"", "\"\\ud800\"",
                                  "\"limit\"", "\"layout\"", "4294967296", "[[[[", "]]]]", "\"a\"", "\"a\":1,"};
    for (int round = 0; round < 8000; ++round) {
        std::string text = seeds()[rng() % seeds().size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            const std::size_t at = rng() % (text.size() + 1);
            // About one splice in three also removes up to 11 bytes; the rest just insert. The cut
            // is limited to what follows at, because substr throws past the end: in a text of 100
            // bytes with at 95, a draw of 11 becomes 5.
            const std::size_t cut = rng() % 3 == 0 ? std::min<std::size_t>(rng() % 12, text.size() - std::min(at, text.size())) : 0;
            text = text.substr(0, at) + pieces[rng() % std::size(pieces)] + text.substr(at + cut);
        }
        agree(text, "round " + std::to_string(round));
    }
}

// A reader told it may give bytes back must never look at them again: here they are
// overwritten as soon as it says so, and every record reads as it does whole, faults and
// their places included.
TEST(ManifestReader, ReadsTheSameWhenPassedBytesAreOverwritten) {
    Manifest big;
    for (int i = 0; i < 20000; ++i) {
        // Starting at 100000 keeps the ids at six digits, so their text order is also their number
        // order and "early" and "late" below hold.
        const std::string id = "id" + std::to_string(100000 + i);
        big.entries[id] = Entry{id, "Acme/Sales/Quarter " + std::to_string(i) + "/report \xc3\xa9\t.pdf", "7",
                                std::string(64, 'a'), static_cast<std::uint64_t>(i), -i, Keep::always, "o", "f", "i"};
    }
    const std::string sound = write_manifest(big);
    // The text has to be long enough to be given back in several pieces, which the count of calls
    // below relies on.
    ASSERT_GT(sound.size(), std::size_t{4} << 20);
    // Changes the first match in a copy of the sound text. The comma in the patterns matters:
    // "size": 3, does not match 30 or 300. A pattern that is not found would make replace throw.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = sound;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Entry 5 once more at the end of the entries: a later entry replaces an earlier one.
    const auto five = sound.find("\"id100005\": {");
    // Copies entry 5 from its key through its closing brace; 6 is the length of the newline, four
    // spaces and brace searched for.
    const std::string entry5 = sound.substr(five, sound.find("\n    }", five) + 6 - five);
    // The last brace indented by two spaces and followed by a comma closes the entries, so the
    // copy lands after the last entry.
    auto repeated_at_end = [&](std::string text) { return text.insert(text.rfind("\n  },"), ",\n    " + entry5); };
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"sound", sound},
        {"a bad value early", replace("\"size\": 3,", "\"size\": -3,")},
        {"a bad value late", replace("\"size\": 19998,", "\"size\": \"x\",")},
        {"a syntax fault late", replace("\"mtime\": -19997,", "\"mtime\": -19997,,")},
        {"a bad early entry repeated sound at the end", repeated_at_end(replace("\"size\": 5,", "\"size\": 1.5,"))},
        {"a sound early entry repeated at the end", repeated_at_end(sound)},
    };
    for (const auto& c : cases) {
        const auto whole = read_manifest(c.text);
        // The callback destroys the text it reads from, so it works on a copy and c.text stays
        // whole for the messages and comparison.
        std::string copy = c.text;
        std::size_t passed_at = 0, calls = 0;
        // Offsets may not go back or pass the end. Bytes from the last offset up to the new one
        // are overwritten: after 100, an offset of 250 wipes 100 to 249.
        const PassedBytes passed = [&](std::size_t offset) {
            ASSERT_GE(offset, passed_at);
            ASSERT_LE(offset, copy.size());
            std::fill(copy.begin() + static_cast<std::ptrdiff_t>(passed_at), copy.begin() + static_cast<std::ptrdiff_t>(offset), '#');
            passed_at = offset;
            ++calls;
        };
        const auto pieces = read_manifest(copy, &passed);
        // Without this, a reader that gave nothing back would pass the test without proving
        // anything.
        EXPECT_GT(calls, 2u) << c.what;
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << c.what;
        if (whole) EXPECT_EQ(*pieces, *whole) << c.what;
        else EXPECT_EQ(pieces.error(), whole.error()) << c.what;
    }
}
