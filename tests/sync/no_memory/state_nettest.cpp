// The platform's state fetched over libcurl from the fake platform on loopback, with no memory
// for the parsed state.
#include "failing_new.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "sync/curl_agent.h"
#include "sync/server_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace wl::sync;
namespace fs = std::filesystem;

// A state whose file records cannot be held is the pass's failure with its own text, and the
// same state is read once there is memory again: no end of the process, nothing kept half read.
TEST(SyncState, NoMemoryForTheParsedStateIsAFailureOfItsOwn) {
    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    fakes::FakeSyncApi api{server};
    constexpr std::size_t kFiles = 1013;  // the room of its records: a size nothing else asks for
    api.with([](fakes::FakeSyncModel& m) {
        m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1", .flows = {{"fl1", "Flow", true}}});
        for (std::size_t i = 0; i < kFiles; ++i)
            m.files.push_back({.id = "f" + std::to_string(i), .workspace = "w1", .name = "n" + std::to_string(i) + ".txt",
                               .content = "abc", .flows = {"fl1"}});
    });
    const fs::path root = fs::path(std::getenv("HOME")) / "sync-test";
    fs::create_directories(root);
    auto agent = make_curl_agent({});
    const RequestContext context{server.url(), "sync-key", root / ".weftlane", *agent};

    wl::test::failing_size = kFiles * sizeof(SFile);
    auto refused = fetch_sync_state(context);
    wl::test::failing_size = 0;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SyncError::Kind::Failed);
    EXPECT_EQ(refused.error().text, "no memory for the sync state");

    auto read = fetch_sync_state(context);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->workspaces.at(0).files.size(), kFiles);
}
