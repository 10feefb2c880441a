/*
 * Exercises the commands through which a page stores, lists, opens, reads, syncs, frees and keeps
 * its local copies of files. Most tests make a fresh fixture, seed its store with already synced
 * files inside an edit, change the disk behind the store's back where needed, then call a command
 * and compare the outcome with exact JSON, bytes, paths or error text. Those error strings are
 * what the commands answer with, so rewording one breaks a test. Recording openers and fake hooks
 * stand in for the desktop and for the filling of online-only files, and show what was asked of
 * them and in which state.
 */
#include "localfiles/commands.h"

#include "localfiles/local_fixture.h"
#include "localstore/hash.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace wl;
using namespace wl::test;
using localstore::Keep;
using localstore::LocalStore;

namespace {

using Fixture = LocalFixture;

fw::Bytes bytes(std::string_view s) { return fw::Bytes(s.begin(), s.end()); }

// Escapes the JSON as a form value: a space becomes a plus, and %, &, + and bytes from 0x80 up
// become percent escapes. So "a b&" turns into "a+b%26". Quotes, braces and colons stay as they
// are.
fw::Headers meta_headers(std::string meta_json, std::optional<std::string> unfiled = std::nullopt) {
    fw::Headers h;
    std::string enc;
    // The unsigned type is needed: as a signed char a byte such as 0xC3 would be negative, miss
    // the test for 0x80 and print as more than two digits.
    for (unsigned char c : meta_json) {
        if (c == ' ') enc += '+';
        else if (c == '%' || c == '&' || c == '+' || c >= 0x80) {
            // Room for the percent sign, two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            enc += buf;
        } else enc += static_cast<char>(c);
    }
    h.items.emplace_back("X-WL-Meta", enc);
    // No value means no header at all, which differs from a header with an empty value. The text
    // is sent as given, so the caller does any escaping.
    if (unfiled) h.items.emplace_back("x-wl-unfiled", *unfiled);
    return h;
}

// The arguments are pasted in unescaped, and extra must begin with its own comma. The file name is
// r.txt for every id, so two ids in the same folder compete for it.
std::string meta_json(std::string id, std::string flow = "Sales", std::string extra = "") {
    return R"({"id":")" + id + R"(","name":"r.txt","workspace":"Acme","flow":")" + flow +
           R"(","version":"v1","sha":"")" + extra + "}";
}

}  // namespace

TEST(LfPut, RequestChecksComeFirst) {
    Fixture f;
    struct Case {
        const char* why;
        fw::RequestBody body;
        fw::Headers headers;
        std::string error;
    };
    fw::Headers no_meta;
    fw::Headers non_ascii;
    // Added by hand, because meta_headers would have escaped the two bytes.
    non_ascii.items.emplace_back("x-wl-meta", "{\"id\":\"\xC3\xA9\"}");
    fw::Headers cut = meta_headers(meta_json("a"));
    // Inserted after the escaping, so it stays literal. Position 10 is just past {"id":"a", and
    // what stands before the ampersand is no complete JSON.
    cut.items[0].second.insert(10, "&");
    const Case cases[] = {
        {"JSON body", fw::Json::object(), meta_headers(meta_json("a")), "raw body expected"},
        {"no header", bytes("x"), no_meta, "x-wl-meta?"},
        {"unescaped non-ASCII", bytes("x"), non_ascii, "x-wl-meta?"},
        {"cut at a literal &", bytes("x"), cut, "x-wl-meta?"},
        {"no sha", bytes("x"), meta_headers(R"({"id":"a","name":"n","workspace":"W","version":"v"})"), "x-wl-meta?"},
    };
    for (const auto& c : cases) {
        auto r = localfiles::lf_put(f.local, c.body, c.headers);
        // Asserted, since error() may only be read from a result that failed.
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error(), c.error) << c.why;
    }
    EXPECT_FALSE(fs::exists(f.root));  // nothing reached the store
}

TEST(LfPut, StoresAndAnswersTheFullPath) {
    Fixture f;
    // A flow of a single space counts as none, and without an x-wl-unfiled header the file goes to
    // "Not in a flow". The null keep and the extra size are accepted.
    auto r = localfiles::lf_put(f.local, bytes("hello"), meta_headers(meta_json("a", " ", R"(,"keep":null,"size":5)")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), (f.root / "Acme/Not in a flow/r.txt").string());
    // An empty header value is honoured as a name, and the folder becomes "_" and not the default.
    auto empty_unfiled = localfiles::lf_put(f.local, bytes(""), meta_headers(meta_json("b", ""), ""));
    EXPECT_EQ(empty_unfiled->get<std::string>(), (f.root / "Acme/_/r.txt").string());
    // An unescaped non-ASCII value is not an error here: it falls back to the default folder. File
    // a already has r.txt there, so this one becomes "r (2).txt".
    auto bad_unfiled = localfiles::lf_put(f.local, bytes(""), meta_headers(meta_json("c", ""), "\xC3\xA9"));
    EXPECT_EQ(bad_unfiled->get<std::string>(), (f.root / "Acme/Not in a flow/r (2).txt").string());
    // The plus is decoded to a space, so the folder is "Loose files".
    auto named = localfiles::lf_put(f.local, bytes(""), meta_headers(meta_json("d", ""), "Loose+files"));
    EXPECT_EQ(named->get<std::string>(), (f.root / "Acme/Loose files/r.txt").string());
    // The request carried an empty sha, yet the manifest holds the hash of the bytes that arrived.
    f.edit([](LocalStore& s) { EXPECT_EQ(s.manifest.entries.at("a").sha, localstore::sha256_hex("hello")); });
}

TEST(LfPut, SizeLimitBeforeChangeTest) {
    Fixture f;
    // These 100 bytes are what the cases below start from, under a limit of 300.
    ASSERT_TRUE(localfiles::lf_put(f.local, bytes(std::string(100, 'x')), meta_headers(meta_json("a"))));
    ASSERT_TRUE(localfiles::with_store_set_limit(f.local, 300));
    struct Case {
        const char* why;
        std::string id;
        std::size_t size;
        std::string error;  // empty: stored
    };
    // The cases build on each other. 100 + 201 = 301 is refused and leaves nothing behind; 100 +
    // 200 = 300 just fits; then one more byte for a makes 301 and is refused, although replacing
    // its 100 bytes would leave only 201.
    const Case cases[] = {
        {"over by one", "b", 201, "over_limit"},
        {"exactly at the limit", "b", 200, ""},
        {"a replaced file still counts", "a", 1, "over_limit"},
    };
    for (const auto& c : cases) {
        auto r = localfiles::lf_put(f.local, bytes(std::string(c.size, 'y')), meta_headers(meta_json(c.id)));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.why << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error(), c.error) << c.why;
        }
    }
    // Raised so that the next refusal comes from the edit on disk and not from the size.
    ASSERT_TRUE(localfiles::with_store_set_limit(f.local, 10000));
    write(f.root / "Acme/Sales/r.txt", "local edit");
    EXPECT_EQ(localfiles::lf_put(f.local, bytes("z"), meta_headers(meta_json("a"))).error(), "changed_here");
    // Zero is a real limit and does not mean unlimited: even an empty body is refused while other
    // files are stored.
    ASSERT_TRUE(localfiles::with_store_set_limit(f.local, 0));
    EXPECT_EQ(localfiles::lf_put(f.local, bytes(""), meta_headers(meta_json("e"))).error(), "over_limit");
}

TEST(LfStatusAndInfo, RowsAndUsage) {
    Fixture f;
    // Four states: a is present and untouched, b is online only, c was deleted and d edited
    // without the store being told.
    f.edit([](LocalStore& s) {
        synced_file(s, "a", "a.txt", "12345");
        synced_file(s, "b", "b.txt", "xx", Keep::online);
        synced_file(s, "c", "c.txt", "gone");
        synced_file(s, "d", "d.txt", "grows");
        fs::remove(s.root / "c.txt");
        write(s.root / "d.txt", "grown bigger");
    });
    // Rows follow the order of the request. The repeated a gets two rows, and the unknown x gets
    // none and causes no error.
    auto rows = localfiles::lf_status(f.local, {"a", "x", "a", "b", "c", "d"});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->dump(),
              R"([{"id":"a","local":true,"keep":"opened","changed":false,"version":"v-a"},)"
              R"({"id":"a","local":true,"keep":"opened","changed":false,"version":"v-a"},)"
              R"({"id":"b","local":false,"keep":"online","changed":false,"version":"v-b"},)"
              R"({"id":"c","local":false,"keep":"opened","changed":false,"version":"v-c"},)"
              R"({"id":"d","local":true,"keep":"opened","changed":true,"version":"v-d"}])");
    EXPECT_EQ(localfiles::lf_status(f.local, {})->dump(), "[]");
    auto info = localfiles::lf_info(f.local);
    ASSERT_TRUE(info);
    // Used is what lies on disk now: 5 bytes of a plus 12 of the edited d make 17. The online b
    // and the deleted c add nothing, though both are in the count of 4. The limit is 10 x 1024 x
    // 1024 x 1024.
    EXPECT_EQ(info->dump(), R"({"count":4,"limit":10737418240,"root":")" + f.root.string() + R"(","used":17})");
    // Only c and d differ from their synced state. For the deleted file the sha is that of its
    // last known content, which happens to be the word "gone" as well, with size 0; for the edited
    // one it is that of the new content.
    EXPECT_EQ(localfiles::lf_changes(f.local)->dump(),
              R"([{"id":"c","what":"gone","base":"v-c","sha":")" + localstore::sha256_hex("gone") +
                  R"(","size":0},{"id":"d","what":"changed","base":"v-d","sha":")" +
                  localstore::sha256_hex("grown bigger") + R"(","size":12}])");
}

TEST(LfOpenAndRead, OpensRevealsAndRefusesToRun) {
    Fixture f;
    f.edit([](LocalStore& s) {
        synced_file(s, "doc", "doc.pdf", "%PDF");
        // The literal is split because E and F are hex digits and would be taken into the \x7f
        // escape.
        synced_file(s, "exe", "tool", "\x7f" "ELF");
        ::chmod((s.root / "tool").c_str(), 0755);
        synced_file(s, "launcher", "start.desktop", "[Desktop Entry]");
        // No extension and no chmod here: the first line alone marks it as something that would
        // run.
        synced_file(s, "script", "notes", "#!/bin/sh\nrm -rf ~\n");
        synced_file(s, "gone", "gone.txt", "x");
        fs::remove(s.root / "gone.txt");
    });
    RecordingOpener opener;
    struct Case {
        std::string id;
        std::optional<bool> reveal;
        std::string call;  // empty: refused with `error`
        std::string error;
    };
    // Programs, launchers and scripts are shown in their folder and not started, even when reveal
    // is absent or false. A plain document opens unless reveal is true.
    const Case cases[] = {
        {"doc", std::nullopt, "open doc.pdf", ""},
        {"doc", false, "open doc.pdf", ""},
        {"doc", true, "reveal doc.pdf", ""},
        {"exe", std::nullopt, "reveal tool", ""},
        {"launcher", false, "reveal start.desktop", ""},
        {"script", std::nullopt, "reveal notes", ""},
        {"nope", std::nullopt, "", "unknown"},
        {"gone", std::nullopt, "", "not_here"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the comparison sees this call alone.
        opener.calls.clear();
        auto r = localfiles::lf_open(f.local, opener, c.id, c.reveal);
        if (c.call.empty()) {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error(), c.error) << c.id;
            // A refused id must not reach the desktop at all.
            EXPECT_TRUE(opener.calls.empty()) << c.id;
        } else {
            ASSERT_TRUE(r) << c.id << ": " << r.error();
            EXPECT_EQ(opener.calls, std::vector<std::string>{c.call}) << c.id;
        }
    }
    // The opener's own failure text is passed on as the command's error.
    opener.fail = "no handler";
    EXPECT_EQ(localfiles::lf_open(f.local, opener, "doc", std::nullopt).error(), "no handler");

    EXPECT_EQ(localfiles::lf_read(f.local, "doc").value(), bytes("%PDF"));
    EXPECT_EQ(localfiles::lf_read(f.local, "nope").error(), "unknown");
    // For a deleted file reading answers with the system's error text, where opening answers
    // "not_here".
    EXPECT_EQ(localfiles::lf_read(f.local, "gone").error(), "No such file or directory (os error 2)");
}

// An online-only file is filled before it is read or opened; a page never gets the holes of
// a placeholder, whatever the fill did.
TEST(LfOpenAndRead, FillAnOnlineOnlyFileFirst) {
    struct Case {
        const char* what;
        std::optional<std::string> fill_fails;
        bool freed_after_fill;
        std::string error;  // empty: read and opened
    };
    const Case cases[] = {
        {"filled", std::nullopt, false, ""},
        {"the fill fails", "HTTP status 404 from the platform", false, "HTTP status 404 from the platform"},
        {"freed again after the fill", std::nullopt, true, "not_here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // Shared with the store, so the test can still set states and read the record after
        // handing it over.
        auto hooks = std::make_shared<FakeHooks>();
        hooks->fill_fails = c.fill_fails;
        hooks->freed_after_fill = c.freed_after_fill;
        // The content is really on disk; it counts as online only because the hooks are told so
        // below.
        f.edit([&](LocalStore& s) {
            synced_file(s, "a", "a.txt", "content");
            s.hooks = hooks;
        });
        const std::string path = (f.root / "a.txt").string();
        // Marks the path online just before the read, so that the command has to ask for a fill.
        auto read = [&] {
            hooks->online.insert(path);
            return localfiles::lf_read(f.local, "a");
        };
        auto r = read();
        // Exactly one fill with the full path, including the cases that end in an error.
        EXPECT_EQ(hooks->filled, std::vector<std::string>{path});
        if (c.error.empty()) {
            EXPECT_EQ(r.value(), bytes("content"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        // Opening needs the content; showing the file in its folder does not.
        if (c.freed_after_fill) continue;  // the opener gets the file, which others fill themselves
        RecordingOpener opener;
        hooks->online.insert(path);
        hooks->filled.clear();
        auto opened = localfiles::lf_open(f.local, opener, "a", std::nullopt);
        EXPECT_EQ(hooks->filled, std::vector<std::string>{path});
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opener.calls, std::vector<std::string>{"open a.txt"});
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
            EXPECT_TRUE(opener.calls.empty());
        }
        // Set back to online with empty records, so the reveal starts afresh. It must succeed
        // without a fill even in the case where fills fail.
        hooks->online.insert(path);
        hooks->filled.clear();
        opener.calls.clear();
        ASSERT_TRUE(localfiles::lf_open(f.local, opener, "a", true));
        EXPECT_TRUE(hooks->filled.empty());
        EXPECT_EQ(opener.calls, std::vector<std::string>{"reveal a.txt"});
    }
}

// While the store reaches its files beneath files on demand's filter, what a page is shown
// and what another program is handed are the folder's own paths.
TEST(LfCommands, GiveTheVisiblePathsWhileTheFilesAreReachedBeneathTheFilter) {
    TempDir tmp;
    BeneathFilter filter(tmp.path() / "Weftlane");
    const fs::path root = filter.folder;
    // Local takes a function that answers with the root, or an error, and the way to reach files
    // beneath the filter.
    localfiles::Local local([&]() -> std::expected<fs::path, std::string> { return root; }, filter.reach());
    // Set before the first command, so every command below runs with the filter in place.
    filter.mounted = true;

    auto put = localfiles::lf_put(local, bytes("report"), meta_headers(meta_json("r")));
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->get<std::string>(), (root / "Acme/Sales/r.txt").string());
    // Read through the visible folder, which shows that the bytes stored beneath it arrived in the
    // same place.
    EXPECT_EQ(slurp(root / "Acme/Sales/r.txt"), "report");
    EXPECT_EQ(localfiles::lf_info(local).value()["root"], root.string());
    EXPECT_EQ(localfiles::lf_read(local, "r").value(), bytes("report"));

    RecordingOpener opener;
    ASSERT_TRUE(localfiles::lf_open(local, opener, "r", std::nullopt));
    ASSERT_TRUE(localfiles::lf_open(local, opener, "r", true));
    // Full paths are compared here, for the open and then the reveal; neither may show the path
    // beneath the filter.
    EXPECT_EQ(opener.paths, (std::vector<fs::path>{root / "Acme/Sales/r.txt", root / "Acme/Sales/r.txt"}));
}

TEST(LfSynced, RecordsOrRefuses) {
    Fixture f;
    f.edit([](LocalStore& s) {
        synced_file(s, "a", "a.txt", "x");
        fs::remove(s.root / "a.txt");
    });
    // The file is gone from disk, so recording the sync also turns the entry to online, as checked
    // below. Success is answered with a JSON null.
    EXPECT_EQ(localfiles::lf_synced(f.local, "a", "v7", "abc")->dump(), "null");
    EXPECT_EQ(localfiles::lf_synced(f.local, "zz", "v", "s").error(), "unknown");
    f.edit([](LocalStore& s) {
        EXPECT_EQ(s.manifest.entries.at("a").keep, Keep::online);
        EXPECT_EQ(s.manifest.entries.at("a").version, "v7");
    });
}

TEST(LfFreeAndKeep, AnswerNullOrTheStoreError) {
    Fixture f;
    f.edit([](LocalStore& s) {
        synced_file(s, "a", "W/a.txt", "a", Keep::opened);
        synced_file(s, "b", "W/b.txt", "b", Keep::opened);
        // Makes b differ from its synced content, which is why freeing it is refused below.
        write(s.root / "W/b.txt", "unsent edit");
    });
    // A JSON null is the answer of success; failures come as an error and not as a value.
    EXPECT_EQ(localfiles::lf_keep(f.local, "a", true).value(), nullptr);
    EXPECT_EQ(localfiles::lf_keep(f.local, "zz", true).error(), "unknown");
    EXPECT_EQ(localfiles::lf_free(f.local, "a").value(), nullptr);
    // Freeing would drop the only copy of the edit.
    EXPECT_EQ(localfiles::lf_free(f.local, "b").error(), "changed_here");
    EXPECT_EQ(localfiles::lf_free(f.local, "zz").error(), "unknown");
    EXPECT_EQ(localfiles::lf_keep(f.local, "a", false).value(), nullptr);  // online stays online
    f.edit([](LocalStore& s) {
        EXPECT_EQ(s.manifest.entries.at("a").keep, Keep::online);
        EXPECT_FALSE(fs::exists(s.root / "W/a.txt"));
        // The refused free left the entry of b as it was.
        EXPECT_EQ(s.manifest.entries.at("b").keep, Keep::opened);
    });
}
