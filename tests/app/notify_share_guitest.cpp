// The real program on a bus of the test's own, with a notification server standing in for the
// desktop's: a platform page's notification comes back to the page when the user clicks one of
// its buttons, and a file handed over on the command line (at start, or by a second launch)
// reaches the share page byte for byte, once.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/fake_notifications.h"
#include "fakes/private_bus.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // the page keeps the order of the reply's members

namespace {

class NotifyShare : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.started()) << x.error();
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(notifications.ok()) << notifications.error();
        ASSERT_TRUE(server.start());
    }
    std::unique_ptr<fakes::ClientProcess> start(const std::vector<std::string>& args) {
        return std::make_unique<fakes::ClientProcess>(
            x.name(),
            std::vector<std::pair<std::string, std::string>>{{"WEFTLANE_URL", server.url()},
                                                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
            args);
    }
    std::optional<fakes::RecordedRequest> wait_path(const std::string& path, std::chrono::milliseconds limit = 30s) {
        return server.wait_for([path](const fakes::RecordedRequest& r) { return r.path == path; }, limit);
    }

    fakes::PrivateDisplay x{1024, 768};
    fakes::PrivateBus bus;
    fakes::FakeNotifications notifications{bus.address(), {"actions", "body"}};
    fakes::FakePlatform server;
};

TEST_F(NotifyShare, AButtonsActionReachesThePageAndABodyClickOpensTheToastsPage) {
    server.set_page("/dashboard", R"(<!doctype html><body>dashboard<script>
      window.addEventListener('wl:notify-act', function (e) {
        fetch('/act?id=' + encodeURIComponent(e.detail.id) + '&action=' + encodeURIComponent(e.detail.action));
      });
      weftlane.invoke('notify', {id: 'm-17', title: 'New message', body: 'from Ada', url: '/dashboard/chat',
                                 buttons: [{label: 'Reply', action: 'act:reply'}, ['Later', 'act:later']]})
        .then(function (r) { fetch('/notified?r=' + JSON.stringify(r)); },
              function (e) { fetch('/notified?e=' + encodeURIComponent(String(e))); });
    </script></body>)");
    server.set_page("/dashboard/chat", "<!doctype html><body>chat</body>");
    auto client = start({"--open", "main"});
    ASSERT_TRUE(client->started());

    auto notified = wait_path("/notified");
    ASSERT_TRUE(notified) << client->output_text();
    EXPECT_EQ(notified->param("r"), "null");
    ASSERT_TRUE(notifications.wait_for_calls(1)) << client->output_text();
    const auto call = notifications.calls().at(0);
    EXPECT_EQ(call.app_name, "com.weftlane.desktop");
    EXPECT_EQ(call.summary, "New message");
    EXPECT_EQ(call.body, "from Ada");
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "", "b0", "Reply", "b1", "Later"}));
    fakes::keep_screenshot(x.name(), "notify-main");

    ASSERT_TRUE(notifications.invoke_action(call.id, "b0"));
    auto act = wait_path("/act");
    ASSERT_TRUE(act) << client->output_text();
    EXPECT_EQ(act->param("id"), "m-17");
    EXPECT_EQ(act->param("action"), "reply");

    ASSERT_TRUE(notifications.invoke_action(call.id, "default"));
    EXPECT_TRUE(wait_path("/dashboard/chat")) << client->output_text();

    // The same tag again shows nothing.
    server.clear_requests();
    server.set_page("/dashboard", "<!doctype html><script>weftlane.invoke('notify', {id: 'm-17', title: 'again'})"
                                  ".then(function () { fetch('/again'); });</script>");
    server.set_page("/dashboard/chat", "<!doctype html><script>location.href = '/dashboard';</script>");
    ASSERT_TRUE(notifications.invoke_action(call.id, "default"));
    ASSERT_TRUE(wait_path("/again")) << client->output_text();
    EXPECT_EQ(notifications.calls().size(), 1u);
}

TEST_F(NotifyShare, AFileHandedOverReachesTheSharePageOnceAtStartAndBySecondLaunch) {
    const char* report = R"(<!doctype html><body>share<script>
      (async function () {
        const out = {at: location.search};
        try {
          out.take = await weftlane.invoke('share_take', {});
          const bytes = await weftlane.invoke('share_bytes', {id: out.take[0].id});
          out.bytes = Array.from(new Uint8Array(bytes));
          try { await weftlane.invoke('share_bytes', {id: out.take[0].id}); out.again = 'bytes'; }
          catch (e) { out.again = String(e); }
          out.after = await weftlane.invoke('share_take', {});
        } catch (e) { out.error = String(e); }
        await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
      })();
    </script></body>)";
    server.set_page("/dashboard/share", report);
    // Every test has a HOME of its own.
    const fs::path dir = fs::path(std::getenv("HOME")) / "to share";
    fs::create_directories(dir);
    const std::string content("shared \x00 bytes \xff\xfe end", 21);
    const fs::path first = dir / "notes.md", second = dir / "Photo.JPG";
    std::ofstream(first, std::ios::binary) << content;
    std::ofstream(second, std::ios::binary) << "jpg";

    auto client = start({"--share", "chat", first.string()});
    ASSERT_TRUE(client->started());
    auto got = wait_path("/report");
    ASSERT_TRUE(got) << client->output_text();
    fakes::keep_screenshot(x.name(), "share-page");
    json out = json::parse(got->body);
    EXPECT_EQ(out["at"], "?do=chat");
    ASSERT_EQ(out["take"].size(), 1u) << out;
    EXPECT_EQ(out["take"][0].dump(),
              R"({"id":"s1","name":"notes.md","size":21,"mime":"text/markdown","entry":null})");
    std::string bytes;
    for (const auto& b : out["bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(out["again"], "gone");
    EXPECT_EQ(out["after"], json::array());

    // A second launch hands the next file to the running client, which opens the page anew.
    server.clear_requests();
    auto again = start({"--share", "mail", second.string()});
    ASSERT_TRUE(again->started());
    auto got2 = wait_path("/report");
    ASSERT_TRUE(got2) << client->output_text();
    json out2 = json::parse(got2->body);
    EXPECT_EQ(out2["at"], "?do=mail");
    ASSERT_EQ(out2["take"].size(), 1u) << out2;
    EXPECT_EQ(out2["take"][0]["id"], "s1");
    EXPECT_EQ(out2["take"][0]["mime"], "image/jpeg");
    EXPECT_EQ(out2["bytes"], json({'j', 'p', 'g'}));
    EXPECT_EQ(out2["again"], "gone");
}

}  // namespace
