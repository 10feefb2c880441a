// The local platform for trying the client, with the real client pointed at it the way
// scripts/run does: the main window shows its dashboard, and a command typed into the page's
// form is answered there.
#include <gtest/gtest.h>

#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Until the program's output holds `text`; the output, for the failure message, otherwise.
bool said(fakes::Process& p, const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.output_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(LocalPlatform, TheClientShowsItsDashboardAndItsFormCallsCommands) {
    fakes::PrivateDisplay x(1280, 900);
    ASSERT_TRUE(x.started()) << x.error();
    const std::string program = std::string(std::getenv("WL_FAKES_BIN")) + "/wl-local-platform";
    fakes::Process platform(program, {}, fakes::environment_with({}),
                            std::string(std::getenv("WL_TEST_ROOT")) + "/local-platform.log");
    ASSERT_TRUE(platform.started());
    ASSERT_TRUE(said(platform, "\n", 10s)) << platform.output_text();
    const std::string out = platform.output_text();
    const std::string url = out.substr(0, out.find('\n'));
    ASSERT_TRUE(url.starts_with("http://localhost:")) << out;

    fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", url}}, {"--open", "main"});
    ASSERT_TRUE(client.wait_windows(1, 30s)) << client.output_text();
    ASSERT_TRUE(said(platform, "shown: /dashboard in window main")) << platform.output_text();

    // A click on the page's empty lower half gives it the keys; Tab then goes to its first
    // field, the command's name.
    auto origin = fakes::window_origin(x.name(), client.pid());
    ASSERT_TRUE(origin);
    const std::string px = std::to_string(origin->x + 640), py = std::to_string(origin->y + 700);
    auto keys = [&](std::vector<std::string> args) {
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", px, py}));
        ASSERT_TRUE(fakes::desktop_input(x.name(), args));
    };
    ASSERT_NO_FATAL_FAILURE(keys({"click", "1"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Tab"}));
    // A refused command answers with its error text (the arguments field keeps its "{}").
    ASSERT_NO_FATAL_FAILURE(keys({"type", "--delay", "20", "launcher_open"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Return"}));
    EXPECT_TRUE(said(platform, "call launcher_open {}: error: Command launcher_open not allowed by ACL"))
        << platform.output_text();

    ASSERT_NO_FATAL_FAILURE(keys({"key", "ctrl+a"}));
    ASSERT_NO_FATAL_FAILURE(keys({"type", "--delay", "20", "open_part"}));
    // The field's "{}" is replaced whether or not focusing it selected it.
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Tab"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "ctrl+a"}));
    ASSERT_NO_FATAL_FAILURE(keys({"type", "--delay", "20", R"({"path":"/dashboard/day"})"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Return"}));
    EXPECT_TRUE(said(platform, R"(call open_part {"path":"/dashboard/day"}: reply: null)")) << platform.output_text();
    EXPECT_TRUE(said(platform, "shown: /dashboard/day in window day")) << platform.output_text();
    EXPECT_TRUE(client.wait_windows(2, 30s));

    client.stop();
    platform.stop();
}

}  // namespace
