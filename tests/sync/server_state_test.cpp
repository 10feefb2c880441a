#include "sync/server_state.h"

#include <gtest/gtest.h>

#include <string>

using namespace wl::sync;

namespace {

// A whole reply with one file; `file` and `extra` replace parts of it.
std::string reply(std::string file = R"({"id":"f1","name":"a.txt","version":"v1","sha":"s","bytes":3,"flows":["fl1"]})",
                  std::string workspace_tail = R"(,"folder":"d1","flows":[{"id":"fl1","name":"Flow","pinned":true}])",
                  std::string user = R"({"id":"u1","name":"Ann"})") {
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

    auto full = parse_sync_state(reply(
        R"({"home":{},"items":[{"flow":"fl1","title":"T","id":"i1"}],"updated_at":"2024-05-01T10:00:00Z",)"
        R"("bytes":18446744073709551615,"flows":[],"sha":"s","version":"v","name":"n","id":"f"})",
        R"(,"folder":null,"flows":[])", R"({"id":"u1"})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->user.name, std::nullopt);
    EXPECT_EQ(full->workspaces[0].folder, std::nullopt);
    const SFile& g = full->workspaces[0].files[0];
    EXPECT_EQ(g.bytes, 18446744073709551615u);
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
    EXPECT_EQ(*noisy, *plain);
}

TEST(SyncState, RefusesWhatBreaksARule) {
    struct Case {
        std::string body;
        std::string message;  // the text after "Failed to read JSON: ", up to " at line"
    };
    const std::string flows = R"(,"flows":[])";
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
        ASSERT_TRUE(s.error().starts_with(prefix + c.message)) << c.body << "\n -> " << s.error();
        EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
    }
}

TEST(SyncState, TellsWhereReadingStopped) {
    auto s = parse_sync_state("{\"user\":{\"id\":\"u\"},\n\"unfiled\":null,\"workspaces\":[]}");
    ASSERT_FALSE(s);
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
    SFile moved = std::move(copy);
    EXPECT_EQ(moved.home, (SHome{"fl1", "i1", "Other"}));
}
