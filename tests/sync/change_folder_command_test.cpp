// sync_change_folder through the dispatcher, with the folder dialog answered by the test:
// its title, "cancelled" for no choice, and the new folder's path as the reply.
#include "commands/runtime.h"
#include "commands/sync.h"

#include "commands/harness.h"
#include "localstore/store_fixture.h"
#include "sync/change_folder.h"

#include <gtest/gtest.h>

#include <future>

using namespace wl;
using wl::commands::testing::Answers;
using wl::commands::testing::Harness;
namespace fs = std::filesystem;

TEST(ChangeFolderCommand, AsksTheDialogAndAnswersWithTheNewFolder) {
    wl::test::TempDir tmp;
    sync::SyncPaths paths{tmp.path() / "cfg/sync.json", tmp.path() / "home"};
    wl::Runtime runtime(1, 1);
    Harness h{false};
    h.ctx.runtime = &runtime;
    h.registry.manage<sync::Sync>(paths);
    auto state = h.registry.state<sync::Sync>();
    h.registry.manage<localfiles::Local>(localfiles::RootSource([s = state.get()] { return sync::sync_root(s->config); }));
    commands::register_stand_in_states(h.registry);

    std::vector<std::string> titles;
    std::optional<fs::path> answer;
    commands::wire_sync(h.ctx, nullptr, [&](const std::string& title, const fs::path&) {
        titles.push_back(title);
        return answer;
    });
    wl::test::write(tmp.path() / "home/Weftlane/a.txt", "a");

    auto call = [&] {
        auto answers = std::make_shared<Answers>();
        auto inv = commands::testing::make_invocation("sync_change_folder", fw::Json::object(), answers);
        EXPECT_TRUE(wl::invoke_handler(h.ctx, inv));
        EXPECT_TRUE(answers->wait_for(1));
        std::lock_guard l(answers->m);
        return answers->replies.empty() ? std::string("none") : commands::testing::describe(answers->replies[0]);
    };
    EXPECT_EQ(call(), "error:cancelled");
    answer = tmp.path() / "home/Weftlane/inner";
    EXPECT_EQ(call(), "error:inside");
    answer = tmp.path() / "data";
    EXPECT_EQ(call(), "json:" + fw::Json((tmp.path() / "data/Weftlane").string()).dump());
    EXPECT_EQ(wl::test::slurp(tmp.path() / "data/Weftlane/a.txt"), "a");
    EXPECT_EQ(titles, std::vector<std::string>(3, "Where should the Weftlane folder be?"));
}

// Last in this file: the release is for good.
TEST(ChangeFolderCommand, AWaitForTheDialogEndsWhenTheCommandsAreReleased) {
    // No main loop runs here, so the dialog never shows and nobody answers it, as after the
    // application's loop has ended.
    auto pick = commands::desktop_folder_picker();
    auto waiting = std::async(std::launch::async, [&] { return pick("title", fs::path()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    commands::release_sync();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
}
