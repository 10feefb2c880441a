// The real program on a bus of the test's own, with a notification server standing in for the
// desktop's: a platform page's notification comes back to the page when the user clicks one of
// its buttons (to the page that raised it, not to a hidden window), it names the client as the
// desktop knows it, and a file handed over on the command line (at start, or by a second
// launch) reaches the share page byte for byte, once.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/fake_notifications.h"
#include "fakes/page_driver.h"
#include "fakes/private_bus.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/parts.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;  // the page keeps the order of the reply's members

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
    EXPECT_EQ(call.app_name, "Weftlane");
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

// Each page says where a button's event reached it.
std::string listening_page(const std::string& in, const std::string& script = "") {
    return "<!doctype html><body>" + in + "<script>window.addEventListener('wl:notify-act', function (e) {"
           "  fetch('/act?in=" + in + "&id=' + e.detail.id + '&action=' + e.detail.action)"
           "    .then(function () { if (e.detail.action === 'reply') weftlane.invoke('close_window', {}); });"
           "});" + script + "</script></body>";
}

TEST_F(NotifyShare, AButtonsEventGoesToThePageThatRaisedItNotToTheHiddenCaptureWindow) {
    server.set_page("/dashboard", listening_page("main"));
    server.set_page("/capture-window", listening_page("capture"));
    // Messenger raises two notifications and closes itself once the first one's button came.
    server.set_page("/dashboard/chat", listening_page("chat", R"(
      weftlane.invoke('notify', {id: 'c-1', title: 'First', buttons: [{label: 'Reply', action: 'act:reply'}]})
        .then(function () { return weftlane.invoke('notify', {id: 'c-2', title: 'Second',
                                                              buttons: [['Later', 'act:later']]}); })
        .then(function () { fetch('/notified'); });)"));
    auto client = start({"--open", "main"});
    ASSERT_TRUE(client->started());
    ASSERT_TRUE(wait_path("/dashboard")) << client->output_text();
    auto chat = start({"--open", "chat"});
    ASSERT_TRUE(fakes::eventually([&] { return !chat->running(); }));
    ASSERT_TRUE(wait_path("/notified")) << client->output_text();
    ASSERT_TRUE(notifications.wait_for_calls(2)) << client->output_text();
    const auto calls = notifications.calls();
    ASSERT_EQ(calls.at(0).summary, "First");
    ASSERT_EQ(calls.at(1).summary, "Second");
    // The hidden capture window is made some time after the start; its label sorts before
    // every part's.
    ASSERT_TRUE(wait_path("/capture-window", 90s)) << client->output_text();

    struct Step {
        uint32_t id;
        const char* in;
        const char* tag;
        const char* action;
    };
    // The first goes back to Messenger; after Messenger closed, the second to the main window.
    const Step steps[] = {{calls[0].id, "chat", "c-1", "reply"}, {calls[1].id, "main", "c-2", "later"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.tag);
        server.clear_requests();
        ASSERT_TRUE(notifications.invoke_action(step.id, "b0"));
        auto act = wait_path("/act");
        ASSERT_TRUE(act) << client->output_text();
        EXPECT_EQ(act->param("in"), step.in);
        EXPECT_EQ(act->param("id"), step.tag);
        EXPECT_EQ(act->param("action"), step.action);
        if (std::string(step.in) == "chat") {
            ASSERT_TRUE(fakes::eventually(
                [&] { return !fakes::window_place(x.name(), client->pid(), "Messenger \u00B7 Weftlane"); }))
                << "Messenger did not close";
        }
    }
}

TEST_F(NotifyShare, ANotificationNamesTheClientByItsDesktopEntryAndShowsItsIcon) {
    fakes::PageDriver page(server);
    auto client = start({"--open", "main"});
    ASSERT_TRUE(client->started());
    ASSERT_TRUE(page.wait_ready(60s)) << client->output_text();

    // Not installed: the main picture, as a file of the cache folder.
    auto r = page.call("notify", {{"id", "n-1"}, {"title", "One"}, {"kind", "mail"}});
    ASSERT_TRUE(r && !r->error) << client->output_text();
    ASSERT_TRUE(notifications.wait_for_calls(1)) << client->output_text();
    auto call = notifications.calls().at(0);
    EXPECT_EQ(call.app_name, "Weftlane");
    EXPECT_EQ(call.hints["desktop-entry"], "com.weftlane.desktop");
    const fs::path icon = call.app_icon;
    ASSERT_TRUE(icon.is_absolute()) << icon;
    EXPECT_EQ(icon.parent_path().parent_path(), fs::path(std::getenv("XDG_CACHE_HOME"))) << icon;
    std::ifstream in(icon, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto picture = wl::config::part_table().front().icon;
    EXPECT_EQ(bytes, std::string(picture.begin(), picture.end())) << icon;

    // Installed in the icon theme: its name.
    const fs::path themed = fs::path(std::getenv("XDG_DATA_HOME")) / "icons/hicolor/48x48/apps";
    fs::create_directories(themed);
    fs::copy_file(icon, themed / "com.weftlane.desktop.png");
    r = page.call("notify", {{"id", "n-2"}, {"title", "Two"}});
    ASSERT_TRUE(r && !r->error) << client->output_text();
    ASSERT_TRUE(notifications.wait_for_calls(2)) << client->output_text();
    call = notifications.calls().at(1);
    EXPECT_EQ(call.app_name, "Weftlane");
    EXPECT_EQ(call.hints["desktop-entry"], "com.weftlane.desktop");
    EXPECT_EQ(call.app_icon, "com.weftlane.desktop");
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
    ordered_json out = ordered_json::parse(got->body);
    EXPECT_EQ(out["at"], "?do=chat");
    ASSERT_EQ(out["take"].size(), 1u) << out;
    EXPECT_EQ(out["take"][0].dump(),
              R"({"id":"s1","name":"notes.md","size":21,"mime":"text/markdown","entry":null})");
    std::string bytes;
    for (const auto& b : out["bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(out["again"], "gone");
    EXPECT_EQ(out["after"], ordered_json::array());

    // A second launch hands the next file to the running client, which opens the page anew.
    server.clear_requests();
    auto again = start({"--share", "mail", second.string()});
    ASSERT_TRUE(again->started());
    auto got2 = wait_path("/report");
    ASSERT_TRUE(got2) << client->output_text();
    ordered_json out2 = ordered_json::parse(got2->body);
    EXPECT_EQ(out2["at"], "?do=mail");
    ASSERT_EQ(out2["take"].size(), 1u) << out2;
    EXPECT_EQ(out2["take"][0]["id"], "s1");
    EXPECT_EQ(out2["take"][0]["mime"], "image/jpeg");
    EXPECT_EQ(out2["bytes"], ordered_json({'j', 'p', 'g'}));
    EXPECT_EQ(out2["again"], "gone");
}

}  // namespace
