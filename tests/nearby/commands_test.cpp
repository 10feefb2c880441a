// The nearby_ commands through the dispatcher, where no mDNS daemon is needed: the checks
// that come before any run, and the answers without a run. Runs with mDNS are net tests.
#include "commands/nearby.h"
#include "commands/harness.h"
#include "nearby/nearby.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace wl::commands;
using namespace wl::commands::testing;

namespace {

struct NearbyHarness : Harness {
    wl::Runtime runtime{2, 1};
    NearbyHarness() {
        ctx.runtime = &runtime;
        wire_nearby(ctx);
        // Runs the posted function at once on the calling thread, as no main loop exists here to
        // pick it up.
        ctx.hooks.post_to_main = [](std::function<void()> f) { f(); };
        // The one window has the label that call_task uses by default.
        ctx.hooks.list_windows = [] { return std::vector<WindowInfo>{{"main", true}}; };
    }
    // A task command answers on a worker.
    std::string call_task(const std::string& command, const char* args, const std::string& window = "main") {
        // Shared with the invocation, because the reply is delivered from another thread.
        auto answers = std::make_shared<Answers>();
        auto inv = make_invocation(command, fw::Json::parse(args), answers, window);
        // A refused command and a missing reply both give a text that no test expects, so the
        // comparison fails instead of reading replies[0] from an empty list.
        if (!wl::invoke_handler(ctx, inv) || !answers->wait_for(1)) return "no answer";
        std::lock_guard l(answers->m);
        return describe(answers->replies[0]);
    }
};

}  // namespace

TEST(SanitizeDeviceId, KeepsAsciiLettersDigitsAndDashUpToTheLimit) {
    struct Case {
        std::string_view in;
        std::size_t limit;
        std::string_view out;
    };
    // The limit counts the characters kept, not those read: "ab cd" with 3 gives "abc", though its
    // first three characters hold only two letters. Letters and digits outside ASCII are dropped
    // whole, which leaves the three dashes of the third case side by side.
    const Case cases[] = {
        {"my desk (home)", 40, "mydeskhome"},
        {"a-b_c.d e", 40, "a-bcde"},
        {"Ärger-ß-٣-Z9", 40, "rger---Z9"},
        {"", 40, ""},
        {std::string_view("abcdefghij0123456789ABCDEFGHIJ0123456789xyz"), 40,
         "abcdefghij0123456789ABCDEFGHIJ0123456789"},
        {"ab cd", 3, "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::nearby::sanitize_device_id(c.in, c.limit), c.out) << c.in;
}

TEST(NearbyCommands, ChecksThatComeBeforeAnyRun) {
    NearbyHarness h;
    // One byte over the limit and exactly at it: the first is refused for its size, the second
    // passes that check and fails only because nothing runs.
    const std::string big(wl::nearby::kMaxFrameBytes + 1, 'b');
    const std::string max(wl::nearby::kMaxFrameBytes, 'm');
    struct Case {
        std::string command;
        fw::Json args;
        std::string want;
    };
    // With no run, "not running" shows that the arguments passed their checks. Names, malformed,
    // loopback (also when mapped into IPv6), unspecified and multicast addresses and one with a
    // zone stop at "addr"; private, link-local and global-form ones get through. Poll, stop and
    // close need no run and succeed.
    const Case cases[] = {
        {"nearby_send", {{"conn", 1}, {"data", big}}, "error:too big"},
        {"nearby_send", {{"conn", 1}, {"data", max}}, "error:not running"},
        {"nearby_connect", {{"device", "d"}, {"addr", "desk.local"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "10.0.0.256"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "127.0.0.1"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "127.9.8.7"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "::1"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "::ffff:127.0.0.1"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "0.0.0.0"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "::"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "224.0.0.251"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "ff02::fb"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "fe80::1%lo"}, {"port", 1}}, "error:addr"},
        {"nearby_connect", {{"device", "d"}, {"addr", "10.0.0.2"}, {"port", 1}}, "error:not running"},
        {"nearby_connect", {{"device", "d"}, {"addr", "fe80::1"}, {"port", 1}}, "error:not running"},
        {"nearby_connect", {{"device", "d"}, {"addr", "2001:db8::5"}, {"port", 1}}, "error:not running"},
        {"nearby_poll", fw::Json::object(), "json:[]"},
        {"nearby_stop", fw::Json::object(), "json:null"},
        {"nearby_close", {{"conn", 5}}, "json:null"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, fw::RequestBody(c.args)), c.want) << c.args.dump();
    // The length is judged after sanitizing: the 9 characters given become "abcd-ef", while
    // "desk-0001", also 9, loses nothing and is accepted in the tests below.
    EXPECT_EQ(h.call_task("nearby_start", R"({"device":"ab cd-e.f"})"), "error:device") << "7 characters";
}

TEST(NearbyCommands, StartWithoutAnMdnsDaemonSaysSo) {
    // A system bus that does not exist: no daemon can answer, and nothing is announced.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/weftlane-test-bus", 1);
    // Made after the variable is set, so that nothing the harness starts can see the real bus
    // address. The variable stays set for the rest of the process.
    NearbyHarness h;
    EXPECT_EQ(h.call_task("nearby_start", R"({"device":"desk-0001"})"),
              "error:mDNS is not available: no avahi-daemon is running on the system bus");
    // The failed start leaves no run behind.
    EXPECT_EQ(h.call("nearby_send", R"({"conn":1,"data":"x"})"), "error:not running");
}

TEST(NearbyCommands, BrokenStateLockAnswersAsDescribed) {
    NearbyHarness h;
    // The same state object the commands use. An exception thrown while its lock is held leaves
    // the lock broken for every later use, without reaching the test.
    auto state = h.registry.state<states::Nearby>();
    (void)state->run.with([](auto&) -> int { throw std::runtime_error("half-way"); });
    EXPECT_EQ(h.call_task("nearby_start", R"({"device":"desk-0001"})"), "error:lock");
    // The device check comes before the lock: a bad id is reported as such even now, and only a
    // good one gets as far as "lock". The address check of nearby_connect below is ordered the
    // same way.
    EXPECT_EQ(h.call_task("nearby_start", R"({"device":"short"})"), "error:device");
    EXPECT_EQ(h.call("nearby_send", R"({"conn":1,"data":"x"})"), "error:lock");
    EXPECT_EQ(h.call("nearby_connect", R"({"device":"d","addr":"10.0.0.2","port":1})"), "error:lock");
    EXPECT_EQ(h.call("nearby_connect", R"({"device":"d","addr":"localhost","port":1})"), "error:addr");
    // Poll, stop and close report no broken lock: they answer just as they do without a run.
    EXPECT_EQ(h.call("nearby_poll", "{}"), "json:[]");
    EXPECT_EQ(h.call("nearby_stop", "{}"), "json:null");
    EXPECT_EQ(h.call("nearby_close", R"({"conn":1})"), "json:null");
}
