/*
 * Exercises how the sync settings are found, parsed, written and guarded on disk. The tests that
 * touch the disk build a Fixture over a temporary folder, put raw JSON in place or leave the file
 * missing, and then compare both the returned values and the bytes left behind. Loading may itself
 * write: a missing file or an empty device id makes it store a usable config, while a readable
 * file with an id stays untouched. ConfigState sits on top and loads once, so the root it hands
 * out does not follow later edits.
 */
#include "sync/config.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace wl;
using namespace wl::test;

namespace {

// The config folders do not exist at first, so a load or save that writes has to create them. tmp
// comes first because file and profile are built from it.
struct Fixture {
    TempDir tmp;
    fs::path file = tmp.path() / "config/com.weftlane.desktop/sync.json";
    fs::path profile = tmp.path() / "home";
    sync::SyncPaths paths() const { return {file, profile}; }
};

}  // namespace

TEST(SyncRoot, FreshFileAndDefaultFolder) {
    Fixture f;
    sync::ConfigState state(f.paths());
    auto root = sync::sync_root(state);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, f.profile / "Weftlane");
    EXPECT_FALSE(fs::exists(*root));  // never created here
    const std::string text = slurp(f.file);
    // The device id is made by the load, so it is read back first and spliced into the expected
    // bytes. That way the exact layout, with its key order, two-space indent and no final newline,
    // can still be compared.
    auto c = sync::parse_sync_config(text).value();
    EXPECT_FALSE(c.device_id.empty());
    EXPECT_EQ(text, "{\n  \"key\": \"\",\n  \"device_id\": \"" + c.device_id +
                        "\",\n  \"user_id\": \"\",\n  \"flows\": {},\n  \"paused\": false,\n  \"folder\": \"\",\n"
                        "  \"on_demand\": false,\n  \"sync_root_id\": \"\"\n}");
    struct stat st;
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    // st_mode also carries the file type; the mask keeps just the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the sync key

    // Read once per run: a later change on disk is not seen.
    write(f.file, R"({"device_id":"d","folder":"/elsewhere"})");
    EXPECT_EQ(sync::sync_root(state).value(), f.profile / "Weftlane");
}

TEST(SyncRoot, ConfiguredFolderAndNoProfile) {
    Fixture f;
    // The JSON text holds two backslashes, one escaped backslash, so the folder must come back
    // with a single one at its end.
    write(f.file, R"({"device_id":"abc","folder":"/data/sync\\"})");
    sync::ConfigState state(f.paths());
    EXPECT_EQ(sync::sync_root(state).value(), fs::path("/data/sync\\"));
    EXPECT_EQ(slurp(f.file), R"({"device_id":"abc","folder":"/data/sync\\"})");  // nothing written

    // The file is missing, so the folder setting is empty, and with no profile there is nothing to
    // build the default from. That is an error, not a relative path.
    Fixture g;
    sync::ConfigState no_profile({g.file, std::nullopt});
    EXPECT_EQ(sync::sync_root(no_profile).error(), "unknown path");
}

TEST(SyncConfig, ReadingRules) {
    Fixture f;
    // Filling in the empty device id must not cost the other fields. The comparison with the file
    // below shows that the new id was stored too, so the next load finds the same one.
    write(f.file, R"({"key":"k","folder":"/x","device_id":""})");
    auto kept = sync::load_sync_config(f.paths());
    EXPECT_EQ(kept.key, "k");
    EXPECT_EQ(kept.folder, "/x");
    EXPECT_FALSE(kept.device_id.empty());
    EXPECT_EQ(sync::parse_sync_config(slurp(f.file)).value(), kept);

    // The unknown key "other" is skipped with its whole value, even though an object inside it
    // names "a" twice. Repeats are refused for the config's own keys and for places.
    auto flows = sync::parse_sync_config(
        R"({"flows":{"ws:1":"online","unfiled:2":"opened"},"other":[1,{"a":1,"a":2}]})");
    ASSERT_TRUE(flows) << flows.error();
    EXPECT_EQ(flows->flows.at("ws:1"), localstore::Keep::online);
    EXPECT_EQ(flows->flows.at("unfiled:2"), localstore::Keep::opened);
    // The input names ws:1 first, the output unfiled:2: flows is an ordered map, so equal configs
    // give equal bytes.
    const std::string out = sync::write_sync_config(*flows);
    EXPECT_NE(out.find("\"flows\": {\n    \"unfiled:2\": \"opened\",\n    \"ws:1\": \"online\"\n  },"), std::string::npos)
        << out;

    // A place key named twice is no form of this file.
    for (const char* bad : {R"({"flows":{"a":"sometimes"}})", R"({"flows":{"a":"always","a":"online"}})", R"({"flows":[]})", R"({"paused":"yes"})",
                            R"({"key":null})", R"({"key":"a"} x)", R"({"key":"a","key":"b"})", "[]"})
        EXPECT_FALSE(sync::parse_sync_config(bad)) << bad;
    // A NUL byte would end the text for the JSON library and hide what follows.
    using namespace std::literals;
    // The sv suffix keeps the literal's full length. As a plain C string the first case would end
    // at the NUL and look like valid JSON.
    for (auto bad : {"{\"key\":\"a\"}\0junk"sv, "{\"key\":\"a\0b\"}"sv})
        EXPECT_FALSE(sync::parse_sync_config(bad)) << bad;
    // The escape is legal JSON with no NUL byte in the text, so it is accepted and the key has
    // three characters.
    EXPECT_EQ(sync::parse_sync_config(R"({"key":"a\u0000b"})").value().key, "a\0b"sv);
    // One field of the wrong type makes the whole file unreadable: the well-formed key is not
    // salvaged.
    write(f.file, R"({"key":"lost","paused":"yes"})");
    auto fresh = sync::load_sync_config(f.paths());
    EXPECT_EQ(fresh.key, "");
    EXPECT_FALSE(fresh.device_id.empty());
}

// A mode is a plain word, or an object with exactly one known word as its key and null as its
// value. Whichever form came in, the writer puts out the plain word.
TEST(SyncConfig, FlowsTakeBothFormsOfTheKeepMode) {
    using localstore::Keep;
    struct Case {
        const char* value;
        std::optional<Keep> keep;  // none: the file is unreadable
    };
    const Case cases[] = {
        {R"("opened")", Keep::opened},
        {R"({"opened":null})", Keep::opened},
        {R"({"always":null})", Keep::always},
        {R"( { "online" : null } )", Keep::online},
        {R"({"opened":1})", std::nullopt},
        {R"({"opened":{}})", std::nullopt},
        {R"({"opened":null,"online":null})", std::nullopt},
        {R"({"opened":null,"opened":null})", std::nullopt},
        {R"({"Opened":null})", std::nullopt},
        {R"({"sometimes":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["opened"])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        // The value {"always":null} gives {"flows":{"p":{"always":null}}}; the two braces added
        // here close flows and the file's object.
        auto parsed = sync::parse_sync_config(std::string(R"({"flows":{"p":)") + c.value + "}}");
        if (!c.keep) {
            EXPECT_FALSE(parsed) << c.value;
            continue;
        }
        // An ASSERT would leave the test at the first bad row; this way the remaining rows still
        // run.
        if (!parsed) {
            ADD_FAILURE() << c.value << ": " << parsed.error();
            continue;
        }
        EXPECT_EQ(parsed->flows.at("p"), *c.keep) << c.value;
        const std::string word = "\"p\": \"" + std::string(localstore::keep_name(*c.keep)) + "\"";
        EXPECT_NE(sync::write_sync_config(*parsed).find(word), std::string::npos) << c.value;
    }

    // Such a file keeps the user's key, account, pause, folder and places, and stays as it is.
    Fixture f;
    // This text is laid out differently from what the writer puts out, so the byte comparison
    // below would notice a rewrite.
    const std::string text = R"({"key":"wlk_k","device_id":"d1","user_id":"u1",)"
                             R"("flows":{"ws:1":{"opened":null},"f2":"always","i3":{"online":null}},)"
                             R"("paused":true,"folder":"/data/sync"})";
    write(f.file, text);
    testing::internal::CaptureStderr();
    auto c = sync::load_sync_config(f.paths());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.key, "wlk_k");
    EXPECT_EQ(c.device_id, "d1");
    EXPECT_EQ(c.user_id, "u1");
    EXPECT_TRUE(c.paused);
    EXPECT_EQ(c.folder, "/data/sync");
    EXPECT_EQ(c.flows, (std::map<std::string, Keep>{{"f2", Keep::always}, {"i3", Keep::online}, {"ws:1", Keep::opened}}));
    EXPECT_EQ(slurp(f.file), text);
    for (const auto& e : fs::directory_iterator(f.file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("sync.json.bad-")) << e.path();
}

// The length has just a lower bound, and an upper-case digit fails too.
TEST(SyncConfig, DeviceIdIsHex) {
    auto id = sync::make_device_id();
    EXPECT_GE(id.size(), 9u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(SyncConfig, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
    Fixture f;
    // The JSON is well formed; the word "sometimes" alone makes it unreadable. The key contains
    // "secret" so that the log line can be searched for it.
    const std::string bad = R"({"key":"wlk_secret","device_id":"d1","flows":{"ws:1":"sometimes"}})";
    write(f.file, bad);
    testing::internal::CaptureStderr();
    auto fresh = sync::load_sync_config(f.paths());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh.key, "");
    EXPECT_NE(fresh.device_id, "d1");
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(f.file.parent_path()))
        if (e.path().filename().string().starts_with("sync.json.bad-")) copies.push_back(e.path());
    // Ends the test when no copy was made, since copies[0] is used next.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(slurp(copies[0]), bad);
    struct stat st;
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One line, naming the copy and never the key.
    EXPECT_TRUE(err.starts_with("[weftlane] ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(copies[0].filename().string()), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;

    // A second bad file in the same second gets a copy of its own.
    write(f.file, "{");
    testing::internal::CaptureStderr();
    (void)sync::load_sync_config(f.paths());
    (void)testing::internal::GetCapturedStderr();
    // starts_with adds 1 for each match. Two means that the second copy did not overwrite the
    // first.
    int count = 0;
    for (const auto& e : fs::directory_iterator(f.file.parent_path()))
        count += e.path().filename().string().starts_with("sync.json.bad-");
    EXPECT_EQ(count, 2);

    // A missing file is no fault: nothing is kept, nothing said.
    Fixture g;
    testing::internal::CaptureStderr();
    (void)sync::load_sync_config(g.paths());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SyncConfig, TheFolderOfTheKeyIsItsOwnersOnly) {
    Fixture f;
    sync::Config c;
    c.key = "wlk_k";
    // Neither the folder nor the file exists yet, so this save creates both and sets their modes.
    sync::save_sync_config(f.paths(), c);
    struct stat st;
    ASSERT_EQ(::stat(f.file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder an earlier version left open is narrowed; a temporary left behind is made private too.
    ASSERT_EQ(::chmod(f.file.parent_path().c_str(), 0755), 0);
    // The leftover has the settings file's name plus .tmp and is readable by everyone; the save
    // must succeed with it in place.
    write(fs::path(f.file.string() + ".tmp"), "old");
    ASSERT_EQ(::chmod((f.file.string() + ".tmp").c_str(), 0644), 0);
    sync::save_sync_config(f.paths(), c);
    ASSERT_EQ(::stat(f.file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(sync::parse_sync_config(slurp(f.file)).value().key, "wlk_k");
}

TEST(SyncRoot, ManyThreadsAtOnceAllWaitForTheOneLoad) {
    // A caller that read the folder before the load stored it would get the default folder.
    for (int round = 0; round < 20; ++round) {
        // The load happens once for each ConfigState, so every round needs a new one to give the
        // race another chance.
        Fixture f;
        write(f.file, R"({"device_id":"d","folder":"/configured"})");
        sync::ConfigState state(f.paths());
        std::vector<std::thread> threads;
        std::vector<std::expected<fs::path, std::string>> roots(8);
        // i is captured by value because the loop goes on changing it. Each thread writes its own
        // slot of a vector that no longer grows, so no lock is needed, and the joins make the
        // results visible to the checks.
        for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { roots[i] = sync::sync_root(state); });
        for (auto& t : threads) t.join();
        for (const auto& r : roots) ASSERT_EQ(r.value(), fs::path("/configured")) << "round " << round;
        // Read once: a later change on disk is not seen.
        write(f.file, R"({"device_id":"d","folder":"/elsewhere"})");
        EXPECT_EQ(sync::sync_root(state).value(), fs::path("/configured"));
    }
}
