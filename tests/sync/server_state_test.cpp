/*
 * Checks that parse_sync_state turns a state reply into records, or into one error text with its
 * line and column. Small replies come from reply and large ones from many_files, both of which
 * take pieces to put in. The first tests settle what is read, defaulted, skipped and refused. The
 * later ones shift input across block borders, take passed bytes away during reading and look at
 * the room reserved, so that the faster ways of reading are held to the same records and errors.
 */
#include "sync/server_state.h"

#include "base/passing_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace wl::sync;

namespace {

// A whole reply with one file; `file` and `extra` replace parts of it.
std::string reply(std::string file = R"({"id":"f1","name":"a.txt","version":"v1","sha":"s","bytes":3,"flows":["fl1"]})",
                  std::string workspace_tail = R"(,"folder":"d1","flows":[{"id":"fl1","name":"Flow","pinned":true}])",
                  std::string user = R"({"id":"u1","name":"Ann"})") {
    // workspace_tail follows the workspace's name directly, so it must bring its own leading
    // comma. file lands between the brackets of files as it stands, and may be several values
    // divided by commas.
    return R"({"user":)" + user + R"(,"unfiled":"Unfiled","workspaces":[{"id":"w1","name":"Team")" + workspace_tail +
           R"(,"files":[)" + file + "]}]}";
}

}  // namespace

TEST(SyncState, ReadsEveryMemberAndTheDefaultsOfMissingOnes) {
    auto s = parse_sync_state(reply());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->user, (SUser{"u1", "Ann"}));
    EXPECT_EQ(s->unfiled, "Unfiled");
    ASSERT_EQ(s->workspaces.size(), 1u);
    const SWorkspace& w = s->workspaces[0];
    EXPECT_EQ(w.folder, "d1");
    EXPECT_EQ(w.flows, (std::vector<SFlow>{{"fl1", "Flow", true}}));
    ASSERT_EQ(w.files.size(), 1u);
    const SFile& f = w.files[0];
    EXPECT_EQ(f.bytes, 3u);
    EXPECT_EQ(f.updated_at, "");
    EXPECT_TRUE(f.items.empty());
    EXPECT_EQ(f.home, std::nullopt);

    // The members come in another order here. The byte count is 2^64 - 1, the largest that fits;
    // read by way of a double it would be rounded.
    auto full = parse_sync_state(reply(
        R"({"home":{},"items":[{"flow":"fl1","title":"T","id":"i1"}],"updated_at":"2024-05-01T10:00:00Z",)"
        R"("bytes":18446744073709551615,"flows":[],"sha":"s","version":"v","name":"n","id":"f"})",
        R"(,"folder":null,"flows":[])", R"({"id":"u1"})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->user.name, std::nullopt);
    EXPECT_EQ(full->workspaces[0].folder, std::nullopt);
    const SFile& g = full->workspaces[0].files[0];
    EXPECT_EQ(g.bytes, 18446744073709551615u);
    // An empty home object is a home with three empty strings, while a missing one is nullopt as
    // above.
    EXPECT_EQ(g.home, (SHome{"", "", ""}));
    EXPECT_EQ(g.items, (std::vector<SItem>{{"i1", "T", "fl1"}}));

    auto bare = parse_sync_state(R"( {"workspaces":[],"unfiled":"U","user":{"id":"u"}} )" "\n");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->workspaces.empty());
}

TEST(SyncState, SkipsMembersNoRecordLists) {
    auto plain = parse_sync_state(reply());
    auto noisy = parse_sync_state(reply(
        R"({"x":{"a":[1,[2,{"b":null}]],"c":"\u00e9"},"id":"f1","name":"a.txt","version":"v1","sha":"s","bytes":3,"flows":["fl1"],"y":-1.5e3})",
        R"(,"folder":"d1","more":[true,false],"flows":[{"id":"fl1","name":"Flow","pinned":true,"z":{}}])",
        R"({"id":"u1","name":"Ann","avatar":{"url":"x"}})"));
    ASSERT_TRUE(noisy) << noisy.error();
    // The extra members sit in the file, the workspace, a flow and the user, so equality shows
    // that skipping ends at the right byte on each of these levels.
    EXPECT_EQ(*noisy, *plain);
}

TEST(SyncState, RefusesWhatBreaksARule) {
    struct Case {
        std::string body;
        std::string message;  // the text after "Failed to read JSON: ", up to " at line"
    };
    const std::string flows = R"(,"flows":[])";
    // 12.0 and 1e3 are whole but written as floating point, so their type is wrong; -1 and
    // 18446744073709551616, one past the largest 64-bit count, are integers out of range. In an
    // ordinary literal \x01 is a raw control byte, while in a raw literal it stays a backslash and
    // an x, which is no JSON escape. A byte-order mark is refused here, though read_json_reply
    // lets one pass.
    const Case cases[] = {
        {reply(R"({"name":"a","version":"v","sha":"s","bytes":1,"flows":[]})"), "missing field `id`"},
        {reply(R"({"id":"f","id":"f","name":"a","version":"v","sha":"s","bytes":1,"flows":[]})"), "duplicate field `id`"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":12.0,"flows":[]})"),
         "invalid type: floating point `12.0`, expected u64"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":-1,"flows":[]})"),
         "invalid value: integer `-1`, expected u64"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":"1","flows":[]})"),
         "invalid type: string \"1\", expected u64"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":1e3,"flows":[]})"),
         "invalid type: floating point `1e3`, expected u64"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":18446744073709551616,"flows":[]})"),
         "invalid value: integer `18446744073709551616`, expected u64"},
        {reply(R"({"id":"f","name":null,"version":"v","sha":"s","bytes":1,"flows":[]})"),
         "invalid type: null, expected a string"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":1,"flows":[],"items":[{"id":"i","title":null,"flow":"x"}]})"),
         "invalid type: null, expected a string"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":1,"flows":[],"home":[]})"),
         "invalid type: sequence, expected struct SHome"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":1,"flows":null})"),
         "invalid type: null, expected a sequence"},
        {reply("1"), "invalid type: integer `1`, expected struct SFile"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":1,"flows":[]})",
               R"(,"flows":[{"id":"fl","name":"F","pinned":null}])"),
         "invalid type: null, expected a boolean"},
        {reply(R"({"id":"f","name":"a","version":"v","sha":"s","bytes":1,"flows":[]})", R"(,"flows":[{"id":"fl","pinned":true}])"),
         "missing field `name`"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[{"id":"w","name":null,"flows":[],"files":[]}]})",
         "invalid type: null, expected a string"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[{"id":"w","name":"W","files":[]}]})", "missing field `flows`"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[{"id":"w","name":"W","flows":[]}]})", "missing field `files`"},
        {R"({"user":{"name":"n"},"unfiled":"U","workspaces":[]})", "missing field `id`"},
        {R"({"user":{"id":"u"},"workspaces":[]})", "missing field `unfiled`"},
        {R"({"user":null,"unfiled":"U","workspaces":[]})", "invalid type: null, expected struct SUser"},
        {R"([])", "invalid type: sequence, expected struct SState"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[]} x)", "trailing characters"},
        {std::string(R"({"user":{"id":"u"},"unfiled":"U","workspaces":[]})") + '\0', "trailing characters"},
        {"\xEF\xBB\xBF" R"({"user":{"id":"u"},"unfiled":"U","workspaces":[]})", "expected value"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[)", "EOF while parsing"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[],})", "trailing comma"},
        {"{\"user\":{\"id\":\"u\"},\"unfiled\":\"\x01\",\"workspaces\":[]}", "control character"},
        {R"({"user":{"id":"u"},"unfiled":"\x01","workspaces":[]})", "invalid escape"},
        {R"({"user":{"id":"u"},"unfiled":"\ud800","workspaces":[]})", "unexpected end of hex escape"},
        {R"({"user":{"id":"u"},"unfiled":"U","workspaces":[],"deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded"},
        {"{\"user\":{\"id\":\"\xFF\"},\"unfiled\":\"U\",\"workspaces\":[]}", "invalid unicode code point"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto s = parse_sync_state(c.body);
        ASSERT_FALSE(s) << c.body;
        const std::string prefix = "Failed to read JSON: ";
        // The table holds only the start of each message, so the place is checked for separately.
        ASSERT_TRUE(s.error().starts_with(prefix + c.message)) << c.body << "\n -> " << s.error();
        EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
    }
}

TEST(SyncState, TellsWhereReadingStopped) {
    auto s = parse_sync_state("{\"user\":{\"id\":\"u\"},\n\"unfiled\":null,\"workspaces\":[]}");
    ASSERT_FALSE(s);
    // On the second line the name and its colon take columns 1 to 10 and null takes 11 to 14: the
    // place given is the value's last character.
    EXPECT_EQ(s.error(), "Failed to read JSON: invalid type: null, expected a string at line 2 column 14");
}

// The home is held out of line; a file record must still behave as a value.
TEST(SyncState, AFileRecordsCopyOwnsItsHome) {
    auto s = parse_sync_state(reply(R"({"id":"f1","name":"a.txt","version":"v1","sha":"s","bytes":3,"flows":["fl1"],)"
                                    R"("home":{"flow":"fl1","item":"i1","title":"Week"}})"));
    ASSERT_TRUE(s) << s.error();
    const SFile& parsed = s->workspaces[0].files[0];
    SFile copy = parsed;
    EXPECT_EQ(copy, parsed);
    // If the copy shared its home, this write would change the title in parsed too.
    copy.home->title = "Other";
    EXPECT_EQ(parsed.home, (SHome{"fl1", "i1", "Week"}));
    EXPECT_NE(copy, parsed);

    SFile assigned;
    assigned = parsed;
    EXPECT_EQ(assigned, parsed);
    assigned.home.reset();
    EXPECT_NE(assigned, parsed);
    EXPECT_EQ(assigned.home, std::nullopt);
    EXPECT_TRUE(parsed.home.has_value());
    // The title was changed in copy before the move, so the moved record carries Other, not Week.
    SFile moved = std::move(copy);
    EXPECT_EQ(moved.home, (SHome{"fl1", "i1", "Other"}));
}

namespace {

// A reply of `count` files, one per line as a pretty writer puts them, with escapes,
// multi-byte text and members no record lists; `file_tail(i)` ends file i's record.
std::string many_files(std::size_t count, const std::function<std::string(std::size_t)>& file_tail) {
    // file_tail's text goes right before a record's closing brace, so it is either empty or starts
    // with a comma.
    std::string body = "{\"user\": {\"id\": \"u1\", \"name\": \"Ann\"},\n \"unfiled\": \"Unfiled\",\n \"workspaces\": [{\"id\": \"w1\", "
                       "\"name\": \"Team\", \"flows\": [{\"id\": \"fl1\", \"name\": \"Flow\", \"pinned\": true}], \"files\": [";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        body += i ? ",\n  " : "\n  ";
        // One accented letter is written as a JSON escape and the other as raw UTF-8, so both ways
        // of decoding run in each name. The number makes each record differ from its neighbours.
        body += "{\"id\": \"f" + n + "\", \"name\": \"r\\u00e9sum\xC3\xA9 " + n + "\\t.txt\", \"version\": \"v" + n +
                "\", \"sha\": \"" + std::string(64, 'a' + static_cast<char>(i % 6)) + "\", \"bytes\": " + n +
                ", \"flows\": [\"fl1\"], \"x\": {\"deep\": [1, 2.5, null, \"\xE2\x82\xAC\"]}, \"updated_at\": "
                "\"2024-05-01T10:00:00Z\", \"items\": [{\"id\": \"i" + n + "\", \"title\": \"T\\\"" + n + "\", \"flow\": \"fl1\"}]" +
                file_tail(i) + "}";
    }
    return body + "\n]}]}\n";
}

}  // namespace

// A reader told it may give bytes back must never look at them again: the pages it passes
// are given back for real (they read as zeros after), and every reply reads as it does
// whole, faults and their places included.
TEST(SyncState, ReadsTheSameWhenPassedBytesAreGone) {
    // A record takes about 300 bytes, so the reply runs to more than 3 million, enough to be
    // passed in several steps.
    const std::size_t count = 12000;
    const auto none = [](std::size_t) { return std::string(); };
    const auto at = [](std::size_t where, std::string tail) {
        return [where, tail](std::size_t i) { return i == where ? tail : std::string(); };
    };
    // The late faults stand in the last five records, where nearly the whole reply lies behind the
    // reader. The early one is in the third record.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"sound", many_files(count, none)},
        {"homes here and there", many_files(count, [](std::size_t i) {
             return i % 7 ? std::string() : ", \"home\": {\"flow\": \"fl1\", \"item\": \"i\", \"title\": \"H\"}";
         })},
        {"a bad value late", many_files(count, at(count - 3, ", \"home\": []"))},
        {"a repeated member late", many_files(count, at(count - 2, ", \"sha\": \"s\""))},
        {"a syntax fault late", many_files(count, at(count - 1, ",, \"z\": 1"))},
        {"a cut escape late", many_files(count, at(count - 5, ", \"z\": \"\\u12\""))},
        {"a control character late", many_files(count, at(count - 4, ", \"z\": \"a\tb\""))},
        {"a bad value early", many_files(count, at(2, ", \"home\": 1"))},
    };
    for (const auto& c : cases) {
        // The intact text, read without a callback, sets the expected result. As errors must match
        // to the line, line breaks have to be counted before their bytes go.
        const auto whole = parse_sync_state(c.body);
        base::PassingBytes body;
        ASSERT_TRUE(body.append(c.body));
        std::size_t last = 0, calls = 0;
        // Offsets may only move forward and stay within the reply. The bytes are given up inside
        // the callback, while the reader is still at work, so a later look back would find zeros.
        const base::PassedBytes passed = [&](std::size_t offset) {
            EXPECT_GE(offset, last);
            EXPECT_LE(offset, c.body.size());
            last = offset;
            ++calls;
            body.pass(offset);
        };
        const auto pieces = parse_sync_state(body.bytes(), &passed);
        // The streamed text is evaluated only on failure, when exactly one of the two results
        // holds an error; the choice picks that one.
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << c.what << ": " << (whole ? pieces.error() : whole.error());
        // The passed bytes are already gone here, so a record that pointed into the text instead
        // of owning its strings would differ.
        if (whole) EXPECT_TRUE(*pieces == *whole) << c.what;
        else EXPECT_EQ(pieces.error(), whole.error()) << c.what;
        if (std::string_view(c.what) == "sound") {
            ASSERT_TRUE(whole) << whole.error();
            ASSERT_EQ(whole->workspaces.at(0).files.size(), count);
            const SFile& f = whole->workspaces[0].files[count - 1];
            EXPECT_EQ(f.name, "r\xC3\xA9sum\xC3\xA9 11999\t.txt");
            EXPECT_EQ(f.items, (std::vector<SItem>{{"i11999", "T\"11999", "fl1"}}));
        }
        // This fault ends the reading too soon for the lower bounds below to apply.
        if (std::string_view(c.what) == "a bad value early") continue;
        // The reader went most of the way passing, and what it passed is gone.
        EXPECT_GE(calls, 3u) << c.what;
        EXPECT_GT(body.passed(), c.body.size() / 2) << c.what;
        // Only zeros may be left before body.passed(); otherwise the equal results above could
        // rest on old bytes that were still readable.
        EXPECT_EQ(body.bytes().substr(0, body.passed()).find_first_not_of('\0'), std::string_view::npos) << c.what;
    }
}

// A workspace's files are held in room made once for as many as its array holds, whatever
// its strings hold (escaped quotes and backslashes, brackets and commas); and a count that
// no file records could fill with the bytes left reserves no more than they could hold, so a
// reply of numbers alone is refused for what it is, not for the memory it would ask for.
TEST(SyncState, HoldsAWorkspacesFilesInRoomMadeOnce) {
    // Every third file has a string ending in an escaped backslash right before its closing quote,
    // and brackets inside strings. A count that took the backslash as escaping that quote, or
    // those brackets as real, would go wrong.
    const auto tricky = [](std::size_t i) {
        return i % 3 ? std::string() : std::string(", \"z\": \"]}],\\\\\", \"w\": [\"[\", {\"a\": \"}\\\"\"}, 1]");
    };
    const auto st = parse_sync_state(many_files(5000, tricky));
    ASSERT_TRUE(st) << st.error();
    const auto& files = st->workspaces.at(0).files;
    EXPECT_EQ(files.size(), 5000u);
    // A vector grown by doubling from one would end at 8192, so equal size and capacity show that
    // the count was known beforehand.
    EXPECT_EQ(files.capacity(), 5000u);

    // This gives 300001 elements in about 600 kB. At two bytes each they are far shorter than a
    // file's required members, so the element count alone must not decide how much is reserved.
    std::string numbers = "1";
    for (int i = 0; i < 300'000; ++i) numbers += ",1";
    const auto refused = parse_sync_state(reply(numbers));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Failed to read JSON: invalid type", 0), 0u) << refused.error();
}

// The UTF-8 check takes ASCII sixteen bytes at a time: a sequence is judged the same at any
// place relative to those blocks, its end at the reply's end included.
TEST(SyncState, JudgesUtf8WhereverItStands) {
    // In order: two bytes that start no sequence, three overlong forms, a surrogate, a value past
    // U+10FFFF, a five-byte form, three sequences cut short, and a lead byte followed by a plain
    // character.
    const std::string_view bad[] = {
        "\xFF", "\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28",
    };
    const std::string_view good[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    for (const std::string& head : {std::string("{\"user\":{\"id\":\"u\"},\"unfiled\":\""),
                                   std::string("{\"user\":{\"id\":\"u\"},\n\n \"unfiled\":\"")}) {
        // Forty pads bring the sequence to each offset within a sixteen-byte block at least twice.
        for (std::size_t pad = 0; pad < 40; ++pad) {
            const std::string before = head + std::string(pad, 'x');
            for (std::string_view b : bad) {
                const std::string body = before + std::string(b) + "y\",\"workspaces\":[]}";
                const auto line_start = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
                const std::string want = "Failed to read JSON: invalid unicode code point at line " +
                                         std::to_string(1 + std::ranges::count(before, '\n')) + " column " +
                                         std::to_string(before.size() - line_start);
                auto s = parse_sync_state(body);
                ASSERT_FALSE(s) << pad << " " << body;
                EXPECT_EQ(s.error(), want) << pad << " " << body;
                // Cut there, the sequence ends the reply.
                auto cut = parse_sync_state(before + std::string(b));
                ASSERT_FALSE(cut) << pad;
                // The closing quote is missing as well, but the encoding fault is what gets
                // reported.
                EXPECT_EQ(cut.error(), want) << pad;
            }
            for (std::string_view g : good) {
                const std::string text = std::string(pad, 'x') + std::string(g) + std::string(pad % 9, 'z');
                auto s = parse_sync_state(head + text + "\",\"workspaces\":[]}");
                ASSERT_TRUE(s) << pad << ": " << s.error();
                EXPECT_EQ(s->unfiled, text) << pad;
            }
        }
    }
}

// Strings are scanned eight bytes at a time: a quote, an escape or a control character ends
// the plain run wherever it stands in those blocks, in a value as in a member's name.
TEST(SyncState, FindsEscapesAndControlCharactersWhereverTheyStand) {
    for (std::size_t pad = 0; pad < 24; ++pad) {
        const std::string xs(pad, 'x');
        struct Case {
            std::string written;  // between the quotes of `unfiled`
            std::string read;     // "" for a refusal
            // This decides whether a refusal is expected; an empty read can't, because the first
            // case rightly reads as empty when pad is 0.
            std::string error;
        };
        // \x1F is the highest byte refused as a control character; \x7F and the bytes of the
        // accented letter must pass a check made on whole blocks. The NUL is added as a
        // std::string because a plain literal would end at it.
        const Case cases[] = {
            {xs, xs, ""},
            {xs + "\\n" + xs, xs + "\n" + xs, ""},
            {xs + "\\\"", xs + "\"", ""},
            {xs + "\\\\\\/\\u00e9", xs + "\\/\xC3\xA9", ""},
            {xs + "\x7F\xC3\xA9~ ", xs + "\x7F\xC3\xA9~ ", ""},
            {xs + "\x1F", "", "control character (\\u0000-\\u001F) found while parsing a string"},
            {xs + std::string(1, '\0'), "", "control character (\\u0000-\\u001F) found while parsing a string"},
            {xs + "\n", "", "control character (\\u0000-\\u001F) found while parsing a string"},
            {xs + "\\x", "", "invalid escape"},
        };
        for (const auto& c : cases) {
            const std::string head = "{\"user\":{\"id\":\"u\"},\"unfiled\":\"";
            auto s = parse_sync_state(head + c.written + "\",\"workspaces\":[]}");
            if (c.error.empty()) {
                ASSERT_TRUE(s) << pad << " " << c.written << ": " << s.error();
                EXPECT_EQ(s->unfiled, c.read) << pad;
                continue;
            }
            ASSERT_FALSE(s) << pad << " " << c.written;
            // The head has 30 bytes. Without a pad a raw \x1F gives 30 + 1 - 1 = 30, and a
            // backslash with x gives 31: the bytes before the refused one are counted.
            const std::size_t column = head.size() + c.written.size() - 1;  // at the last byte written
            EXPECT_EQ(s.error(), "Failed to read JSON: " + c.error + " at line 1 column " + std::to_string(column))
                << pad << " " << c.written;
        }
        // A member's name is known escaped or not, with the escape at any place.
        auto named = parse_sync_state("{\"user\":{\"" + xs + "\":1,\"\\u0069d\":\"u\",\"" + xs + "\\\"\":2,\"n\\u0061me\":\"N\"},"
                                      "\"unfiled\":\"U\",\"workspaces\":[]}");
        // The escaped names decode to id and name. The padded names beside them match no member
        // and are skipped; at pad 0 the first is the empty name.
        ASSERT_TRUE(named) << pad << ": " << named.error();
        EXPECT_EQ(named->user, (SUser{"u", "N"})) << pad;
    }
    // A repeated member is named as decoded, and refused where the second one's colon is.
    const std::string body = "{\"user\":{\"\\u0069d\":\"u\",\"id\":\"v\"},\"unfiled\":\"U\",\"workspaces\":[]}";
    auto repeated = parse_sync_state(body);
    ASSERT_FALSE(repeated);
    // The first member is spelled with an escape, so find lands on the second, at offset 23. Its
    // quotes, letters and colon are 5 bytes, which puts the colon at column 28.
    EXPECT_EQ(repeated.error(),
              "Failed to read JSON: duplicate field `id` at line 1 column " + std::to_string(body.find("\"id\":") + 5));
}
