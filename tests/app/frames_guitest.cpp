// The real program against a stand-in platform whose page frames other pages: a page of another
// site and a dashboard page of another part. The frames load in place; the window's navigation
// rules are its top document's, so only a link of a frame that targets the top document goes to
// the system browser, and a frame's page reaches no command.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"
#include "fakes/recorder_handler.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using fakes::eventually;

std::vector<json> recorded(const fs::path& file) {
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The platform's page: a frame of the other site in the top-left corner, a frame of the chat
// part's page below it, and a heartbeat that shows the page is still the window's.
std::string framing_page(const std::string& foreign_frame) {
    return "<!doctype html><html><head><title>Dashboard</title></head><body style='margin:0'>"
           "<iframe src='" + foreign_frame + "' style='position:absolute;left:0;top:0;width:400px;height:300px;border:0'>"
           "</iframe>"
           "<iframe src='/dashboard/chat?framed=1' style='position:absolute;left:0;top:400px;width:400px;height:200px'>"
           "</iframe><script>"
           "var beat = 0;"
           "setInterval(function () { fetch('/alive?n=' + (++beat), {cache: 'no-store'}); }, 50);"
           "</script></body></html>";
}

// The other site's page in the frame: it tries the command channel both ways a page could and
// reports what it got; the whole frame is a link to `top_link` that targets the top document.
std::string framed_page(const std::string& top_link) {
    return R"(<!doctype html><html><body style="margin:0">
<a id="top" target="_top" href=")" + top_link + R"(" style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">top</a>
<script>
(async function () {
  const out = {api: typeof window.weftlane};
  if (window.weftlane) {
    try { out.invoke = {ok: await window.weftlane.invoke('open_part', {path: '/dashboard/chat'})}; }
    catch (e) { out.invoke = {error: String(e)}; }
  }
  // The request the bridge itself sends for an invoke.
  try {
    const r = await fetch('weftlane://localhost/.ipc/open_part', {method: 'POST',
      body: JSON.stringify({path: '/dashboard/chat'}), headers: {'X-Fw-Body': 'json'}});
    out.fetch = {status: r.status, text: await r.text()};
  } catch (e) {
    out.fetch = {failed: String(e)};
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";
}

TEST(Frames, AFramedPageLoadsInPlaceAndOnlyItsLinkToTheTopLeavesForTheBrowser) {
    fakes::PrivateDisplay x{1280, 900};
    ASSERT_TRUE(x.started()) << x.error();
    const fs::path record = fakes::install_recorder_handler({"x-scheme-handler/http", "x-scheme-handler/https"});
    fs::remove(record);
    fakes::FakePlatform server, other;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(other.start());
    // The other site is the same server software on another origin: 127.0.0.1 is not localhost.
    const std::string site = "http://127.0.0.1:" + std::to_string(other.port());
    const std::string top_link = site + "/elsewhere?from=frame";
    server.set_page("/dashboard", framing_page(site + "/embed?x=1"));
    server.set_page("/dashboard/chat", "<!doctype html><script>fetch('/framed?top=' + (window === top), "
                                       "{cache: 'no-store'});</script>");
    const std::string embed = framed_page(top_link);
    other.route("GET", "/embed", [embed](const httplib::Request&, httplib::Response& res) {
        res.set_content(embed, "text/html");
    });
    other.route("POST", "/report", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    // Separate windows, where a chat page that the window itself went to would be handed on.
    auto settings = wl::settings_path();
    ASSERT_TRUE(settings);
    fs::create_directories(settings->parent_path());
    auto s = wl::startup_defaults();
    s.separate_windows = true;
    ASSERT_TRUE(wl::write_settings_file(*settings, s));

    fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", server.url()}}, {"--open", "main"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.wait_windows(1, 30s)) << client.output_text();

    // Both frames load.
    auto report = other.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/report"; }, 30s);
    ASSERT_TRUE(report) << client.output_text();
    auto framed = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/framed"; }, 30s);
    ASSERT_TRUE(framed) << client.output_text();
    EXPECT_EQ(framed->param("top"), "false");
    ASSERT_TRUE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/alive"; }, 30s));
    fakes::keep_screenshot(x.name(), "frames-loaded");

    // The other site's frame has no command: no page API, and the bridge's request refused.
    json got = json::parse(report->body);
    EXPECT_EQ(got["api"], "undefined") << got;
    EXPECT_FALSE(got.contains("invoke")) << got;
    ASSERT_TRUE(got["fetch"].is_object()) << got;
    if (got["fetch"].contains("status")) {
        EXPECT_NE(got["fetch"]["status"], 200) << got;
        EXPECT_NE(got["fetch"]["text"], "null") << got;
    }

    // Nothing went to the browser and no part window opened for either frame.
    EXPECT_TRUE(recorded(record).empty());
    EXPECT_FALSE(client.wait_windows(2, 500ms));

    // A click on the frame's link to the top document: the address goes to the browser, the
    // window stays on the platform's page.
    auto origin = fakes::window_origin(x.name(), client.pid());
    ASSERT_TRUE(origin);
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", std::to_string(origin->x + 200),
                                                std::to_string(origin->y + 150), "click", "1"}));
    ASSERT_TRUE(eventually([&] { return !recorded(record).empty(); })) << client.output_text();
    EXPECT_EQ(recorded(record), std::vector<json>{json::array({top_link})});
    const std::size_t beats = server.requests().size();
    EXPECT_TRUE(eventually([&] {
        auto log = server.requests();
        for (std::size_t i = beats; i < log.size(); ++i)
            if (log[i].path == "/alive") return true;
        return false;
    })) << "the platform's page is gone";
    for (const auto& r : other.requests()) EXPECT_NE(r.path, "/elsewhere") << "the window followed the link";
    EXPECT_FALSE(client.wait_windows(2, 200ms));
    client.stop();
}

}  // namespace
