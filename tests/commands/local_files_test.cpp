#include "commands/local_files.h"

#include "harness.h"
#include "localfiles/local_fixture.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

using namespace wl::commands;
using wl::commands::testing::Harness;

namespace {

using wl::test::RecordingOpener;

using wl::commands::testing::bytes;

}  // namespace

TEST(WiredLocalFiles, BodiesAnswerThroughTheDispatcher) {
    wl::test::TempDir tmp;
    Harness h(false);
    const auto root = tmp.path() / "Synced";
    h.registry.manage<wl::localfiles::Local>(
        wl::localfiles::RootSource([root]() -> std::expected<std::filesystem::path, std::string> { return root; }));
    register_stand_in_states(h.registry);
    auto opener = std::make_shared<RecordingOpener>();
    wire_local_files(h.ctx.bodies, opener);
    auto answers = std::make_shared<wl::commands::testing::Answers>();
    auto inv = wl::commands::testing::make_invocation("lf_put", bytes("hello"), answers);
    inv.headers.items.emplace_back(
        "X-WL-Meta", "%7B%22id%22%3A%22f1%22%2C%22name%22%3A%22f1.txt%22%2C%22workspace%22%3A%22Acme%22%2C%22flow%22%3A%22Sales%22%2C%22version%22%3A%22v1%22%2C%22sha%22%3A%22%22%7D");
    ASSERT_TRUE(wl::invoke_handler(h.ctx, inv));
    ASSERT_EQ(answers->count(), 1u);
    const std::string put = wl::commands::testing::describe(answers->replies[0]);
    const std::string stored = (root / "Acme" / "Sales" / "f1.txt").string();
    EXPECT_EQ(put, "json:\"" + stored + "\"");

    const std::pair<const char*, std::string> cases[] = {
        {R"({"id":"f1"})", "bytes:hello"},
        {R"({"id":"none"})", "error:unknown"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(h.call("lf_read", args), want) << args;
    EXPECT_EQ(h.call("lf_status", R"({"ids":["f1"]})"),
              R"(json:[{"id":"f1","local":true,"keep":"opened","changed":false,"version":"v1"}])");
    EXPECT_EQ(h.call("lf_open", R"({"id":"f1","reveal":true})"), "json:null");
    EXPECT_EQ(opener->calls, std::vector<std::string>{"reveal f1.txt"});
    // The limit step of sync_set_limit now reaches the store.
    EXPECT_EQ(h.call("sync_set_limit", R"({"bytes":1})"), "json:null");
    EXPECT_NE(h.call("lf_info", "{}").find("\"limit\":536870912"), std::string::npos);
    // Keeping and freeing reach the store too.
    EXPECT_EQ(h.call("lf_keep", R"({"id":"f1","always":true})"), "json:null");
    EXPECT_EQ(h.call("lf_status", R"({"ids":["f1"]})"),
              R"(json:[{"id":"f1","local":true,"keep":"always","changed":false,"version":"v1"}])");
    EXPECT_EQ(h.call("lf_free", R"({"id":"none"})"), "error:unknown");
}
