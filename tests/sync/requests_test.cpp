/*
 * Checks how sync requests read timestamps and JSON replies, build and vet URLs, turn storage
 * answers into errors, and keep unfinished uploads in a JSON file. The table tests stream the
 * input, so a failure names its case. The upload tests start with text alone and end at the file,
 * where a save reads what is stored, changes one digest's entry and writes the whole back; their
 * two folders under HOME differ, so they don't share an uploads.json.
 */
#include "sync/requests.h"
#include "sync/uploads.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace wl::sync;

namespace wl::sync {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in Partial's own
// namespace. Partial{"u1", {{1, "e1"}}} prints as {u1: 1=e1}.
void PrintTo(const Partial& p, std::ostream* os) {
    *os << "{" << p.upload_id << ":";
    for (const auto& [n, etag] : p.parts) *os << " " << n << "=" << etag;
    *os << "}";
}
}  // namespace wl::sync

// Fields are taken by position, so other separators pass. An unreadable field gives 0, which is
// also the epoch's own value: the result alone can't tell the two apart.
TEST(ParseRfc3339Seconds, ReadsFixedPositionsAndTheLastOffset) {
    struct Case {
        std::string_view in;
        std::int64_t out;
    };
    // An offset is subtracted: 10:00:00.5 at +01:30 is 08:30 UTC, so 1714557600 - 5400 =
    // 1714552200, with the fraction dropped. Month 13 is not refused but carries over into January
    // 2025. The two bytes of an accented letter fill two places of the year, which then can't be
    // read.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", 1714557600},
        {"2024-05-01T12:00:00+02:00", 1714557600},
        {"2024-05-01T05:00:00-05:00", 1714557600},
        {"2024-05-01T10:00:00.123Z", 1714557600},
        {"2024/05/01 10:00:00", 1714557600},
        {"2024-05-01T10:00:00.5+01:30", 1714552200},
        {"2024-05-01T10:00:00+0200", 1714557600},  // the offset runs past the end: not applied
        {"", 0},
        {"2024-05-01", 0},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01T10:00:0xZ", 0},
        {"2024-13-01T00:00:00Z", 1735689600},
        {"2025-01-01T00:00:00Z", 1735689600},
        {"1969-12-31T23:59:59Z", -1},
        {"0000-03-01T00:00:00Z", -62162035200},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"+024-05-01T10:00:00Z", -61399346400},  // a sign counts as part of the field
        {"2024-05-01T10:00:00+xx:00", 1714557600},
        {"2024-05-01T10:00:00\xC3\xA9", 1714557600},
        {"20\xC3\xA9-05-01T10:00:00Z", 0},
    };
    for (auto [in, out] : cases) EXPECT_EQ(parse_rfc3339_seconds(in), out) << in;
}

TEST(PlatformUrl, DropsTheBasesTrailingSlashesAndEscapesWhatGoesIntoIt) {
    EXPECT_EQ(platform_url("http://localhost:1", "/api/sync/state"), "http://localhost:1/api/sync/state");
    EXPECT_EQ(platform_url("http://localhost:1/", "/api/sync/state"), "http://localhost:1/api/sync/state");
    EXPECT_EQ(platform_url("https://x.example///", "/a"), "https://x.example/a");

    struct Case {
        std::string_view in, out;
    };
    // The percent sign is escaped as well, so text that looks escaped already is escaped again:
    // %2F becomes %252F. Dots stay as they are inside a longer part, but a part that is just . or
    // .. has them escaped, since it would otherwise be resolved as a path step.
    const Case cases[] = {
        {"f-1_a.b~", "f-1_a.b~"}, {"../x", "..%2Fx"}, {"..", "%2E%2E"}, {".", "%2E"},
        {"a?b#c", "a%3Fb%23c"},   {"a b&c=d", "a%20b%26c%3Dd"}, {"\xC3\xA9", "%C3%A9"}, {"%2F", "%252F"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(escape_url_part(in), out) << in;
}

TEST(StorageUrl, HttpsOrLoopbackHttpForALoopbackPlatform) {
    struct Case {
        std::string_view base, url;
        bool allowed;
    };
    // Plain http needs a loopback host on both sides. The whole host counts, so localhost.example
    // is no loopback, while the scheme may be in capitals. Two loopback hosts don't open up other
    // schemes, and https still needs a host.
    const Case cases[] = {
        {"https://app.example/", "https://store.example/x?sig=1", true},
        {"https://app.example/", "http://store.example/x", false},
        {"https://app.example/", "file:///etc/passwd", false},
        {"https://app.example/", "ftp://store.example/x", false},
        {"https://app.example/", "https:///nohost", false},
        {"http://localhost:5/", "http://localhost:5/storage/put/ab", true},
        {"http://127.0.0.1:5/", "http://127.0.0.1:5/s", true},
        {"http://[::1]:5/", "HTTP://localhost/s", true},
        {"http://localhost.example/", "http://localhost.example/s", false},
        {"http://127.0.0.1.example/", "http://x/s", false},
        {"http://localhost:5/", "gopher://localhost/s", false},
    };
    for (auto [base, url, allowed] : cases) EXPECT_EQ(storage_url_allowed(base, url), allowed) << base << " " << url;
}

// Every reply of the platform and the storage is read by it: one JSON value, surrounded by
// JSON whitespace at most (a byte-order mark before it is let pass), and nothing after it,
// not even behind a NUL byte, which the JSON library alone would take for the end.
TEST(ReadJsonReply, OneValueAndNothingBehindIt) {
    using namespace std::string_literals;
    struct Case {
        std::string body;
        std::optional<std::string> value;  // the value read, as JSON text; none: refused
    };
    // The s suffix keeps a literal's full length. Without it a string would end at its first NUL,
    // and "{\"a\":1}\0" would turn into valid JSON.
    const Case cases[] = {
        {R"({"entry_id":"f1"})", R"({"entry_id":"f1"})"},
        {" [1,\"x\",null]\r\n\t", R"([1,"x",null])"},
        {"\xEF\xBB\xBF{}", "{}"},
        {"7", "7"},
        {"{\"entry_id\":\"f1\"}\0{\"entry_id\":\"f2\"}"s, std::nullopt},
        {"{\"a\":1}\0"s, std::nullopt},
        {"{\"a\":1} \0 "s, std::nullopt},
        {"[1\0,2]"s, std::nullopt},
        {"\0"s, std::nullopt},
        {"\"a\0b\""s, std::nullopt},
        {"{\"a\":1} x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_json_reply(c.body);
        // dump writes compact text, so whitespace around the value drops out before the
        // comparison.
        EXPECT_EQ(r ? std::optional(r->dump()) : std::nullopt, c.value) << ::testing::PrintToString(c.body);
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("Failed to read JSON: ")) << r.error();
        }
    }
}

TEST(MapStorageResult, StatusAndTheBodysFirst120Characters) {
    auto answer = [](long status, std::string body) {
        HttpReply r;
        r.status = status;
        r.body = std::move(body);
        return HttpOutcome(std::move(r));
    };
    std::string wide;
    // The limit counts characters, not bytes: 120 of these take 240 bytes, while a cut at 120
    // bytes would keep only 60 of them.
    for (int i = 0; i < 130; ++i) wide += "\xC3\xA4";
    EXPECT_EQ(map_storage_result(std::unexpected(NoAnswer{"reset"})), SyncError::offline());
    EXPECT_EQ(map_storage_result(answer(401, "no")), SyncError::failed("storage 401 no"));
    EXPECT_EQ(map_storage_result(answer(500, std::string(300, 'a'))), SyncError::failed("storage 500 " + std::string(120, 'a')));
    EXPECT_EQ(map_storage_result(answer(503, wide)), SyncError::failed("storage 503 " + wide.substr(0, 240)));
}

TEST(PendingUploads, WritesCompactlyInNumericPartOrder) {
    const std::string a(64, 'a'), b(64, 'b');
    std::map<std::string, Partial> m;
    m[b] = Partial{"u2", {}};
    m[a] = Partial{"u1", {{10, "e10"}, {2, "e2"}, {1, "e\"1"}}};
    const std::string text = write_pending_uploads(m);
    // The parts go out as 1, 2, 10; sorted as text, 10 would come before 2. The digests follow the
    // map's order, so a comes first although b was inserted before it.
    EXPECT_EQ(text, "{\"" + a + R"(":{"upload_id":"u1","parts":{"1":"e\"1","2":"e2","10":"e10"}},")" + b +
                        R"(":{"upload_id":"u2","parts":{}}})");
    EXPECT_EQ(parse_pending_uploads(text), m);
    EXPECT_EQ(multipart_parts_json(m[a].parts).dump(),
              R"([{"etag":"e\"1","partNumber":1},{"etag":"e2","partNumber":2},{"etag":"e10","partNumber":10}])");
}

TEST(PendingUploads, ReadsStrictlyAndOneBadEntryEmptiesAll) {
    struct Case {
        std::string text;
        std::size_t entries;  // 0: read as empty
    };
    // A repeated digest or part number is a map key and the later one wins, but a repeated
    // upload_id or parts is refused. 4294967296 is one past the largest 32-bit unsigned number.
    // The sound entry "d" is lost as well when "e" beside it is bad.
    const Case cases[] = {
        {R"({"d":{"upload_id":"u","parts":{"1":"e"}}})", 1},
        {R"({"d":{"parts":{"1":"e"},"upload_id":"u","other":[1]}} )", 1},
        {R"({"d":{"upload_id":"u","parts":{}},"d":{"upload_id":"v","parts":{}}})", 1},  // later digest wins
        {R"({"d":{"upload_id":"u","parts":{"1":"a","1":"b"}}})", 1},                    // later part wins
        {R"({"d":{"upload_id":"u","upload_id":"u","parts":{}}})", 0},
        {R"({"d":{"upload_id":"u","parts":{},"parts":{}}})", 0},
        {R"({"d":{"upload_id":"u","parts":{"x":"e"}}})", 0},
        {R"({"d":{"upload_id":"u","parts":{"-1":"e"}}})", 0},
        {R"({"d":{"upload_id":"u","parts":{"4294967296":"e"}}})", 0},
        {R"({"d":{"upload_id":"u","parts":{"+1":"e"}}})", 0},
        {R"({"d":{"upload_id":"u","parts":{"1":5}}})", 0},
        {R"({"d":{"upload_id":7,"parts":{}}})", 0},
        {R"({"d":{"upload_id":"u"}})", 0},
        {R"({"d":{"upload_id":"u","parts":{}},"e":[]})", 0},
        {R"({"d":{"upload_id":"u","parts":{}}} x)", 0},
        {R"({"d":{"upload_id":"u","parts":{})", 0},
        {"", 0},
        {"[]", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pending_uploads(c.text).size(), c.entries) << c.text;
    // The table sees one entry whichever value won, so the kept etag is checked here.
    auto later = parse_pending_uploads(R"({"d":{"upload_id":"u","parts":{"1":"a","1":"b"}}})");
    EXPECT_EQ(later["d"].parts[1], "b");
}

TEST(PendingUploads, APartNumberHasOneSpellingAndTheLaterOfTwoValuesCounts) {
    using Uploads = std::map<std::string, Partial>;
    const Uploads part_b{{"d", Partial{"u", {{1, "b"}}}}};
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        std::string text;
        Uploads read;
    };
    // A leading zero refuses the text, before or after the plain spelling, instead of merging the
    // two; 0 itself is valid. A later digest replaces the earlier entry whole: part 2 of upload v
    // is not joined to part 1 of u.
    const Case cases[] = {
        {R"({"d":{"upload_id":"u","parts":{"01":"a"}}})", {}},
        {R"({"d":{"upload_id":"u","parts":{"00":"a"}}})", {}},
        {R"({"d":{"upload_id":"u","parts":{"1":"b","01":"a"}}})", {}},
        {R"({"d":{"upload_id":"u","parts":{"01":"a","1":"b"}}})", {}},
        {R"({"d":{"upload_id":"u","parts":{"0":"a","4294967295":"b"}}})",
         {{"d", Partial{"u", {{0, "a"}, {4294967295u, "b"}}}}}},
        {R"({"d":{"upload_id":"u","parts":{"1":"a","1":"b"}}})", part_b},
        {R"({"d":{"upload_id":"v","parts":{"2":"x"}},"d":{"upload_id":"u","parts":{"1":"b"}}})", part_b},
        // A bad value refuses the file even where a later one would replace it.
        {R"({"d":{"upload_id":7,"parts":{}},"d":{"upload_id":"u","parts":{"1":"b"}}})", {}},
        {R"({"d":{"upload_id":"u","parts":{"1":5,"1":"b"}}})", {}},
        // Members of other names are skipped whatever they hold, given twice included.
        {R"({"d":{"x":1,"upload_id":"u","x":[2],"parts":{"1":"b"},"x":null}})", part_b},
        {R"({"d":{"upload_id":"u","parts":{"1":"b"},"x":{"a":1,"a":{"b":[],"b":{}}}}})", part_b},
        {R"({"d":{"upload_id":"u","parts":{"1":"b"},"x":)" + deep + "}}", part_b},
        {R"({"d":{"upload_id":"u","x":{"upload_id":1,"parts":2},"parts":{"1":"b"}}})", part_b},
        {R"({"d":{"upload_id":"u","parts":{"1":"b"},"x":{},"upload_id":"u"}})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pending_uploads(c.text), c.read) << c.text;

    // From the file: another upload's save keeps the entry that a skipped member once emptied.
    const auto store = std::filesystem::path(std::getenv("HOME")) / "later" / ".weftlane";
    std::filesystem::create_directories(store);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the save reads it.
    std::ofstream(store / "uploads.json") << R"({"d1":{"upload_id":"u1","parts":{"1":"e1"},"note":1,"note":2}})";
    // The save writes back what it could read, so d1 survives only if its repeated note is
    // skipped.
    save_pending_upload(store, "d2", Partial{"u2", {}});
    EXPECT_EQ(load_pending_uploads(store), (Uploads{{"d1", Partial{"u1", {{1, "e1"}}}}, {"d2", Partial{"u2", {}}}}));
}

TEST(PendingUploads, SaveReplacesAnUnreadableFileWithTheCurrentEntry) {
    const auto store = std::filesystem::path(std::getenv("HOME")) / "sync" / ".weftlane";
    // With the folder gone, the first save has to create it.
    std::filesystem::remove_all(store);
    save_pending_upload(store, "d1", Partial{"u1", {{1, "e1"}}});
    save_pending_upload(store, "d2", Partial{"u2", {}});
    EXPECT_EQ(load_pending_uploads(store).size(), 2u);
    // An empty optional removes this digest's entry and leaves the others.
    save_pending_upload(store, "d1", std::nullopt);
    EXPECT_EQ(load_pending_uploads(store), (std::map<std::string, Partial>{{"d2", Partial{"u2", {}}}}));

    std::ofstream(store / "uploads.json") << R"({"d2":{"upload_id":"u2","parts":{"1":)";
    EXPECT_TRUE(load_pending_uploads(store).empty());
    // The cut file reads as empty, so this save starts from nothing: d2 is dropped and d3 stands
    // alone.
    save_pending_upload(store, "d3", Partial{"u3", {{2, "e2"}}});
    std::ifstream in(store / "uploads.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"d3":{"upload_id":"u3","parts":{"2":"e2"}}})");
    // No store folder (the sync root failed): nothing is read or written.
    save_pending_upload({}, "d", Partial{"u", {}});
    EXPECT_TRUE(load_pending_uploads({}).empty());
}
