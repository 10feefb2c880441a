// The real program's Assistant key pressed on the desktop: a tap gives the platform page of the
// window in front one `wl:assistant`, a held key push-to-talk and then `wl:talk-end`.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every page event reaches the fake platform as a request, so the test sees what the page saw.
constexpr const char* kListeningPage = R"(<!doctype html><html><head><title>Dashboard</title></head><body><script>
  function seen(what) { fetch('/seen?what=' + what, {cache: 'no-store'}); }
  window.addEventListener('wl:assistant', function (e) { seen(e.detail && e.detail.talk ? 'talk' : 'assistant'); });
  window.addEventListener('wl:talk-end', function () { seen('talk-end'); });
  fetch('/ready', {cache: 'no-store'});
</script></body></html>)";

std::vector<std::string> seen(const fakes::FakePlatform& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        if (r.path == "/seen") out.push_back(r.param("what"));
    return out;
}

TEST(GlobalKeys, TheAssistantKeyTapsAndHoldsReachTheFrontPage) {
    fakes::PrivateDisplay x;
    ASSERT_TRUE(x.started()) << x.error();
    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    server.set_page("/dashboard", kListeningPage);
    // One window: the main window takes the key whether or not it has the focus.
    auto settings = wl::settings_path();
    ASSERT_TRUE(settings);
    fs::create_directories(settings->parent_path());
    auto s = wl::startup_defaults();
    s.separate_windows = false;
    ASSERT_TRUE(wl::write_settings_file(*settings, s));

    fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", server.url()}}, {"--open", "main"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.wait_windows(1, 30s)) << client.output_text();
    ASSERT_TRUE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/ready"; }, 30s))
        << client.output_text();

    auto seen_is = [&](const std::vector<std::string>& want) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (seen(server) != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return seen(server) == want;
    };

    // A tap, well within the hold.
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"key", "--delay", "20", "ctrl+alt+g"}));
    EXPECT_TRUE(seen_is({"assistant"})) << client.output_text();

    // Held for a second: push-to-talk, whatever the keyboard repeats meanwhile, then its end.
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"keydown", "ctrl+alt+g", "sleep", "1", "keyup", "ctrl+alt+g"}));
    EXPECT_TRUE(seen_is({"assistant", "talk", "talk-end"})) << client.output_text();
    client.stop();
}

}  // namespace
