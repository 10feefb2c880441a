/*
 * Drives the desktop notifier against a fake notification server on a private bus. One test
 * compares what the server receives with the toast that was shown, for servers with and without
 * markup support. Another sends clicks back and checks which handler runs, with what value and on
 * which thread; these arrive through the GLib main loop, so the test must pump it. The last covers
 * a missing server, a missing bus, and a server that turns up after the notifier has connected.
 */
#include "platform/toast.h"

#include "fakes/fake_notifications.h"
#include "fakes/private_bus.h"
#include "framework/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Activation = std::optional<std::string>;

// Runs the main loop until `done` holds, bounded so that a lost signal fails the test.
template <typename Pred>
bool pump_until(Pred done) {
    // The iteration does not block, and an idle round sleeps for one millisecond, so the deadline
    // is still noticed when no event arrives. The condition is asked once more at the end, which
    // counts a success in the very last round.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Seven buttons are more than the five that should reach the server, and both texts hold markup
// characters to show where escaping happens.
platform::Toast seven_buttons() {
    platform::Toast t{"Example", "Title <i>stays</i> & plain", "Body <b>x</b> & y", {}, "com.example.app",
                      "/opt/example/icon.png"};
    for (int i = 0; i < 7; ++i) t.buttons.push_back({"Label " + std::to_string(i), "act:n" + std::to_string(i)});
    return t;
}

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Marks the test's own thread as the main one, which the handlers' thread check is later
        // measured against.
        fw::set_main_thread();
        ASSERT_FALSE(bus.address().empty()) << bus.error();
    }
    fakes::PrivateBus bus;
};

TEST_F(ToastTest, ServerGetsTitleBodyButtonsAndTheSendersNameEntryAndIcon) {
    // The capabilities decide the body's form: with "body-markup" the text must be escaped so that
    // it shows literally, and without it the text must arrive untouched. The title stays unescaped
    // in both cases.
    struct Case { std::vector<std::string> caps; std::string body_seen; };
    const Case cases[] = {
        {{"actions", "body"}, "Body <b>x</b> & y"},
        {{"actions", "body", "body-markup"}, "Body &lt;b&gt;x&lt;/b&gt; &amp; y"},
    };
    for (const auto& c : cases) {
        fakes::FakeNotifications server(bus.address(), c.caps);
        ASSERT_TRUE(server.ok()) << server.error();
        auto notifier = platform::Notifier::connect(bus.address());
        ASSERT_TRUE(notifier) << notifier.error();
        auto id = (*notifier)->show(seven_buttons(), [](Activation) {});
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(server.wait_for_calls(1));
        const auto call = server.calls().at(0);
        EXPECT_EQ(call.id, *id);
        EXPECT_EQ(call.app_name, "Example");
        EXPECT_EQ(call.hints.at("desktop-entry"), "com.example.app");
        EXPECT_EQ(call.app_icon, "/opt/example/icon.png");
        EXPECT_EQ(call.summary, "Title <i>stays</i> & plain");
        EXPECT_EQ(call.body, c.body_seen);
        EXPECT_EQ(call.replaces_id, 0u);  // nothing of the caller's own identity reaches the server
        EXPECT_EQ(call.expire_timeout, -1);
        // The list alternates keys and labels. "default" stands for a click on the toast itself
        // and has an empty label; the buttons get keys b0 to b4, so "Label 5" and "Label 6" are
        // left out.
        const std::vector<std::string> actions = {"default", "",         "b0", "Label 0", "b1", "Label 1", "b2",
                                                  "Label 2", "b3",       "Label 3", "b4", "Label 4"};
        EXPECT_EQ(call.actions, actions);
    }
}

TEST_F(ToastTest, ClicksReachTheHandlerOnTheMainThread) {
    fakes::FakeNotifications server(bus.address());
    ASSERT_TRUE(server.ok()) << server.error();
    auto notifier = platform::Notifier::connect(bus.address());
    ASSERT_TRUE(notifier) << notifier.error();

    struct Got { int toast; Activation activation; bool main; };
    std::vector<Got> got;
    auto handler_for = [&](int toast) {
        return [&got, toast](Activation a) { got.push_back({toast, std::move(a), fw::is_main_thread()}); };
    };
    auto first = (*notifier)->show(seven_buttons(), handler_for(1));
    // These button values could be confused with other results: "default" is also the key of a
    // click on the toast, and an empty value must stay distinct from no value.
    platform::Toast plain{"Example", "T", "", {{"Open", "default"}, {"Empty", ""}}, "com.example.app", ""};
    auto second = (*notifier)->show(plain, handler_for(2));
    ASSERT_TRUE(first && second);

    struct Click { uint32_t id; std::string key; };
    // A key is matched to the button at that position: b1 on the first toast gives "act:n1", and
    // b0 on the second gives the value "default". The key "default" gives no value. Three of the
    // eight clicks match nothing and must be dropped.
    const Click clicks[] = {
        {*first, "b1"}, {*second, "default"}, {*second, "b0"}, {*second, "b1"},
        {*second, "b2"} /* no such button */, {*first, "act:n3"} /* not a key we gave */, {*first, "default"},
        {9999, "default"} /* not ours */,
    };
    for (const auto& c : clicks) ASSERT_TRUE(server.invoke_action(c.id, c.key));
    ASSERT_TRUE(server.close(*first));
    ASSERT_TRUE(server.invoke_action(*first, "b0"));  // after it closed: nobody listens
    ASSERT_TRUE(server.invoke_action(*second, "b0"));  // the last one: signals keep their order
    // Five of the eight clicks count, and the final b0 on the second toast makes six.
    const std::vector<std::pair<int, Activation>> want = {
        {1, "act:n1"}, {2, std::nullopt}, {2, "default"}, {2, ""}, {1, std::nullopt}, {2, "default"},
    };
    ASSERT_TRUE(pump_until([&] { return got.size() >= want.size(); })) << got.size();
    // Anything that should not have arrived came before the last click, so the count shows it.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].toast, want[i].first) << i;
        EXPECT_EQ(got[i].activation, want[i].second) << i;
        EXPECT_TRUE(got[i].main) << i;
    }
}

TEST_F(ToastTest, NoServerOrNoBusIsAClearError) {
    // A bus with nobody on the notification name.
    auto notifier = platform::Notifier::connect(bus.address());
    ASSERT_TRUE(notifier) << notifier.error();
    // Connecting succeeds with the bus alone; the absence of a server shows up when a toast is
    // sent.
    auto r = (*notifier)->show(seven_buttons(), [](Activation) {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no notification server: ")) << r.error();
    EXPECT_NE(r.error().find("org.freedesktop.Notifications"), std::string::npos) << r.error();

    auto none = platform::Notifier::connect("unix:path=/nonexistent/wl-no-bus");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("no session bus: ")) << none.error();

    // A server that appears later is found by the same notifier.
    fakes::FakeNotifications server(bus.address());
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_TRUE((*notifier)->show(seven_buttons(), [](Activation) {}));
}

}  // namespace
