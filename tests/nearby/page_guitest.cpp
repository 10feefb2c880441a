// The nearby commands from a platform page of the real program. The program finds no mDNS
// daemon here (its system bus points nowhere, so nothing is announced on this machine's
// network), which the page must learn as a clear text; the checks before any run answer too.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/private_bus.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>

using namespace std::chrono_literals;

TEST(NearbyPage, CommandsAnswerThePageOfTheRealProgram) {
    fakes::PrivateDisplay x{1024, 768};
    fakes::PrivateBus bus;
    fakes::FakePlatform server;
    ASSERT_TRUE(x.started()) << x.error();
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    ASSERT_TRUE(server.start());
    server.set_page("/dashboard", R"(<!doctype html><body>nearby<script>
      (async function () {
        const calls = [
          ['nearby_start', {device: 'a b c d e f g'}],
          ['nearby_start', {device: 'desk-0001'}],
          ['nearby_send', {conn: 1, data: 'x'.repeat(4194305)}],
          ['nearby_send', {conn: 1, data: 'x'}],
          ['nearby_connect', {device: 'd', addr: 'localhost', port: 80}],
          ['nearby_connect', {device: 'd', addr: '127.0.0.1', port: 80}],
          ['nearby_connect', {device: 'd', addr: '10.1.2.3', port: 80}],
          ['nearby_poll', {}],
          ['nearby_close', {conn: 1}],
          ['nearby_stop', {}],
        ];
        const out = [];
        for (const [cmd, args] of calls) {
          try { out.push('ok:' + JSON.stringify(await weftlane.invoke(cmd, args))); }
          catch (e) { out.push('error:' + String(e)); }
        }
        fetch('/report', {method: 'POST', body: JSON.stringify(out)});
      })();
    </script></body>)");
    fakes::ClientProcess client(x.name(),
                                {{"WEFTLANE_URL", server.url()},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/weftlane-test-bus"}},
                                {"--open", "main"});
    ASSERT_TRUE(client.started());
    auto report = server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/report"; }, 60s);
    ASSERT_TRUE(report) << client.output_text();
    const auto got = nlohmann::json::parse(report->body);
    const nlohmann::json want = {
        "error:device",
        "error:mDNS is not available: no avahi-daemon is running on the system bus",
        "error:too big",
        "error:not running",
        "error:addr",
        "error:addr",
        "error:not running",
        "ok:[]",
        "ok:null",
        "ok:null",
    };
    EXPECT_EQ(got, want);
}
