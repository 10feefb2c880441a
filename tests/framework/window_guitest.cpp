// Windows by label with real GTK windows and web views: options, visibility, events, the
// refusable close, geometry kept across windows, navigation and load-failure hooks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "gui_support.h"

namespace {

using fwtest::call_js;
using fwtest::pump_until;
using nlohmann::json;
using Kind = fw::WindowEvent::Kind;

// A 1x1 PNG, enough for an icon.
const std::vector<std::uint8_t> kIcon = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
    0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Binding to port zero, as the zeroed address leaves it, lets the kernel pick an unused loopback
// port, and getsockname reads back which one. The socket is closed without ever listening, so a
// later connection to that port finds nobody there. If bind or getsockname fails the result is 0.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        // The folder is chosen here and not in build(), so a test that resets the app and calls
        // build() again finds the geometry its earlier windows left.
        state_dir = fwtest::unique_dir("state");
        build();
    }
    // The handlers below write into the fixture, so the app goes first.
    void TearDown() override { app.reset(); }
    // An ASSERT that fails in here leaves build() alone, not its caller. When SetUp is the caller,
    // gtest sees the fatal failure and skips the test body, so app is not used while null.
    void build() {
        auto pages = std::make_shared<fwtest::Pages>();
        (*pages)["/index.html"] = "<!doctype html><body>page</body>";
        (*pages)["/other.html"] = "<!doctype html><body>other</body>";
        fw::Builder b;
        // The default icon is 2x2 pixels at four bytes each, hence the 16 bytes. Its width of 2
        // tells it apart from the 1-pixel kIcon.
        b.scheme("fwwin").page_api("fwwin").data_dir(fwtest::unique_dir("windows"))
            .asset_resolver(fwtest::resolver_for(pages))
            .default_window_icon(fw::TrayPicture{2, 2, std::vector<std::uint8_t>(16, 0x80)})
            .on_window_event([this](fw::Window& w, fw::WindowEvent& ev) { events.emplace_back(w.label(), ev.kind); })
            .window_state({state_dir, ".window-state.json", [](std::string_view l) {
                               // Maps a label to the key its geometry is stored under: "doc-1" and
                               // "doc-2" both give "doc" and so share one record, while "main"
                               // keeps a record of its own.
                               return l.starts_with("doc-") ? std::string("doc") : std::string(l);
                           }});
        auto built = b.build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
    }
    // A failed creation is recorded as a non-fatal failure and gives nullptr, so the caller has to
    // assert on the result before using it.
    std::shared_ptr<fw::Window> make(fw::WindowOptions o) {
        auto w = app->create_window(o);
        EXPECT_TRUE(w) << (w ? "" : w.error());
        return w ? *w : nullptr;
    }
    // Searches everything recorded since the fixture was made, so it tells that an event has
    // happened at some time, not that it happened just now.
    bool saw(const std::string& label, Kind k) const {
        return std::find(events.begin(), events.end(), std::pair{label, k}) != events.end();
    }

    std::string state_dir;
    std::unique_ptr<fw::App> app;
    // Label and kind in order of arrival, filled by the app-wide handler. The list outlives a
    // rebuilt app.
    std::vector<std::pair<std::string, Kind>> events;
};

TEST_F(Windows, CreateWithOptionsThenShowHideAndList) {
    fw::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.title = "A title";
    o.width = 420;
    o.height = 310;
    o.min_width = 200;
    o.min_height = 150;
    o.x = 30;
    o.y = 40;
    o.decorations = false;
    o.resizable = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.background = fw::Color{10, 20, 30, 255};
    o.icon = kIcon;
    o.drag_drop = false;
    auto w = make(o);
    ASSERT_TRUE(w);
    // The relative "index.html" is resolved against the app's own scheme, and the page has to be
    // loaded before scripts are run in it further down.
    ASSERT_TRUE(fwtest::wait_loaded(*w, "fwwin://localhost/index.html"));
    // The display applies size and position in its own time, so both are polled while the main
    // loop runs instead of being read once.
    EXPECT_TRUE(pump_until([&] { return w->inner_size().width == 420 && w->inner_size().height == 310; }));
    EXPECT_TRUE(pump_until([&] { return w->outer_position().x == 30 && w->outer_position().y == 40; }));
    EXPECT_EQ(w->title(), "A title");
    EXPECT_FALSE(w->is_decorated());
    EXPECT_FALSE(w->is_resizable());
    EXPECT_TRUE(w->is_always_on_top());
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(w->native())));
    GdkPixbuf* own = gtk_window_get_icon(GTK_WINDOW(w->native()));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(own), 1) << "the application's icon took the window's own place";
    // With drag_drop off the web view is no drop target, and GTK then reports no target list for
    // it.
    EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(w->webview().native())), nullptr);
    EXPECT_EQ(w->scale_factor(), 1.0);
    // The physical width equals the requested 420 because the scale factor checked above is 1.
    EXPECT_EQ(w->physical_inner_size().width, 420);
    EXPECT_EQ(w->webview().url(), "fwwin://localhost/index.html");

    EXPECT_TRUE(w->is_visible());
    w->hide();
    EXPECT_FALSE(w->is_visible());
    w->show();
    EXPECT_TRUE(w->is_visible());

    fw::WindowOptions hidden;
    hidden.label = "second";
    hidden.visible = false;
    auto h = make(hidden);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->is_visible());
    // A window that brings no icon shows the application's.
    GdkPixbuf* borrowed = gtk_window_get_icon(GTK_WINDOW(h->native()));
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(borrowed), 2);
    EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"main", "second"}));
    // Compares pointers: the lookup must give the very object that creation returned.
    EXPECT_EQ(app->window("second"), h);
    EXPECT_EQ(app->window("third"), nullptr);

    struct Bad {
        std::string label, error;
    };
    // An empty label and one already in use are both refused with an exact message. "main" is
    // still open at this point, which makes the second case a duplicate.
    for (const auto& bad : {Bad{"", "a window needs a label"}, Bad{"main", "a window labelled main already exists"}}) {
        fw::WindowOptions again;
        again.label = bad.label;
        auto r = app->create_window(again);
        ASSERT_FALSE(r) << bad.label;
        EXPECT_EQ(r.error(), bad.error);
    }

    // The page's own window commands answer for its window or for one named by label.
    auto r = call_js(*w, R"(
        const out = [];
        for (const c of ['label', 'is_visible', 'is_maximized', 'is_decorated', 'title'])
          out.push(await fwwin.invoke('plugin:window|' + c, {}));
        out.push(await fwwin.invoke('plugin:window|is_visible', {label: 'second'}));
        out.push(await fwwin.invoke('plugin:window|inner_size', {}));
        for (const c of ['minimize', 'toggle_maximize', 'internal_toggle_maximize', 'start_dragging'])
          out.push(await fwwin.invoke('plugin:window|' + c, {}));
        try { await fwwin.invoke('plugin:window|is_visible', {label: 'nobody'}); } catch (e) { out.push(e); }
        return out;)");
    ASSERT_TRUE(r) << r.error();
    // In order: five answers about the calling window, false for the hidden "second", the size,
    // one null for each of the four commands that return nothing, and the text caught for the
    // unknown label. The inner list of string-led pairs becomes a JSON object, the outer one an
    // array.
    EXPECT_EQ(*r, json({"main", true, false, false, "A title", false, {{"width", 420}, {"height", 310}}, nullptr,
                        nullptr, nullptr, nullptr, "window not found"}));
}

TEST_F(Windows, FocusMovesBetweenWindowsWithEvents) {
    fw::WindowOptions o;
    o.label = "one";
    auto one = make(o);
    o.label = "two";
    auto two = make(o);
    ASSERT_TRUE(one && two);
    int two_focused = 0;
    // This handler belongs to one window and runs beside the app-wide one, so the test covers both
    // routes. The comparison adds 1 for a focus event and 0 for others.
    two->on_event([&](fw::Window&, fw::WindowEvent& ev) { two_focused += ev.kind == Kind::focused; });
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(one->native()) && gtk_widget_get_mapped(two->native()); }));
    // The display is shared with other tests that may take the focus for a moment, so the
    // request is repeated until it holds.
    auto focus_until = [&](fw::Window& w, const std::function<bool()>& also) {
        // The condition has a side effect: each poll that finds the window unfocused asks again.
        // The extra check counts only while the window holds the focus.
        return pump_until([&] {
            if (!w.is_focused()) w.focus();
            return w.is_focused() && also();
        });
    };
    EXPECT_TRUE(focus_until(*one, [&] { return saw("one", Kind::focused); }));
    EXPECT_TRUE(focus_until(*two, [&] { return saw("one", Kind::unfocused) && two_focused > 0; }));
    EXPECT_FALSE(one->is_focused());
}

TEST_F(Windows, CloseCanBeRefusedAndDestroyFiresDestroyed) {
    fw::WindowOptions o;
    o.label = "keep";
    auto w = make(o);
    ASSERT_TRUE(w);
    // The handler captures this by reference, so changing it later turns the same handler from
    // refusing to allowing.
    bool refuse = true;
    int asked = 0;
    w->on_event([&](fw::Window&, fw::WindowEvent& ev) {
        if (ev.kind == Kind::close_requested) {
            ++asked;
            ev.prevent_close = refuse;
        }
    });
    w->close();
    EXPECT_TRUE(pump_until([&] { return asked == 1; }));
    // Lets pending work run first, so that a close going ahead despite the refusal would show in
    // the checks below.
    fwtest::pump_idle();
    EXPECT_TRUE(w->alive());
    EXPECT_EQ(app->window("keep"), w);
    EXPECT_TRUE(saw("keep", Kind::close_requested));

    refuse = false;
    w->close();
    EXPECT_TRUE(pump_until([&] { return saw("keep", Kind::destroyed); }));
    EXPECT_FALSE(w->alive());
    EXPECT_EQ(app->window("keep"), nullptr);
    // A dead window answers harmlessly.
    w->show();
    EXPECT_FALSE(w->is_visible());

    fw::WindowOptions d;
    d.label = "gone";
    auto g = make(d);
    ASSERT_TRUE(g);
    int destroyed_here = 0;
    g->on_event([&](fw::Window&, fw::WindowEvent& ev) { destroyed_here += ev.kind == Kind::destroyed; });
    // Unlike close(), this is expected to finish before it returns: the counter is checked at once
    // with no pumping, and no close_requested is sent, so a handler has no chance to refuse.
    g->destroy();
    EXPECT_EQ(destroyed_here, 1);
    EXPECT_TRUE(saw("gone", Kind::destroyed));
    EXPECT_FALSE(saw("gone", Kind::close_requested));
    EXPECT_TRUE(app->window_labels().empty());
    // The label is free again.
    EXPECT_TRUE(make(d));
}

TEST_F(Windows, GeometryIsKeptPerKeyAndRestoredOnCreate) {
    fw::WindowOptions o;
    o.label = "doc-1";
    o.width = 300;
    o.height = 200;
    auto first = make(o);
    ASSERT_TRUE(first);
    // The new size differs from the 300x200 in the options, so the stored record can be told from
    // what was first asked for.
    first->set_size(520, 410);
    first->set_position(77, 66);
    ASSERT_TRUE(pump_until([&] {
        return first->inner_size().width == 520 && first->outer_position().x == 77 && first->outer_position().y == 66;
    }));
    first->destroy();
    auto file = std::filesystem::path(state_dir) / ".window-state.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    // A separate store reads the file from disk, under the shared key "doc" and not the label
    // "doc-1".
    auto kept = fw::WindowStateStore(file).get("doc");
    ASSERT_TRUE(kept);
    EXPECT_EQ((std::array{kept->x, kept->y, kept->width, kept->height}), (std::array{77, 66, 520, 410}));

    // Another document window, after a restart, opens where the first was; visibility is
    // not kept, so a hidden window stays hidden.
    app.reset();
    // Uses the same state_dir, so the new app starts from the file the old one left.
    build();
    // The options still ask for 300x200, so 520x410 at 77,66 can come only from the stored record.
    o.label = "doc-2";
    o.visible = false;
    auto second = make(o);
    ASSERT_TRUE(second);
    second->show();
    EXPECT_TRUE(pump_until([&] {
        return second->inner_size().width == 520 && second->inner_size().height == 410 &&
               second->outer_position().x == 77 && second->outer_position().y == 66;
    }));
    fw::WindowOptions hidden;
    hidden.label = "doc-3";
    hidden.visible = false;
    auto third = make(hidden);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->is_visible());
    // Windows of other keys start as asked.
    fw::WindowOptions plain;
    plain.label = "main";
    plain.width = 333;
    plain.height = 222;
    auto m = make(plain);
    ASSERT_TRUE(m);
    EXPECT_TRUE(pump_until([&] { return m->inner_size().width == 333; }));
}

TEST_F(Windows, NavigationPolicyAndLoadFailures) {
    std::vector<fw::NavigationRequest> asked;
    std::vector<fw::LoadFailure> failures;
    fw::WindowOptions o;
    o.label = "nav";
    o.url = "index.html";
    // Every request is recorded before the decision, so denied ones are seen too. The choice goes
    // by substring: other.html is denied, while index.html and the refused port's address are
    // allowed.
    o.on_navigation = [&](fw::Window&, const fw::NavigationRequest& r) {
        asked.push_back(r);
        return r.url.find("other") != std::string::npos ? fw::NavigationDecision::deny
                                                        : fw::NavigationDecision::allow;
    };
    o.on_load_failed = [&](fw::Window&, const fw::LoadFailure& f) {
        failures.push_back(f);
        return false;
    };
    auto w = make(o);
    ASSERT_TRUE(w);
    ASSERT_TRUE(fwtest::wait_loaded(*w, "fwwin://localhost/index.html"));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().url, "fwwin://localhost/index.html");

    ASSERT_TRUE(call_js(*w, "window.open('fwwin://localhost/index.html?popup', '_blank'); return 1;"));
    // The popup's address lacks "other", so the policy allows it, yet the label list must still
    // hold just "nav": an allowed new-window request does not by itself create an app window.
    EXPECT_TRUE(pump_until([&] { return std::any_of(asked.begin(), asked.end(), [](auto& r) { return r.new_window; }); }));
    EXPECT_EQ(app->window_labels(), std::vector<std::string>{"nav"});

    w->webview().navigate("fwwin://localhost/other.html");
    EXPECT_TRUE(pump_until([&] { return asked.back().url == "fwwin://localhost/other.html"; }));
    // Gives a wrongly allowed load time to change the address before it is compared.
    fwtest::pump_idle();
    EXPECT_EQ(w->webview().url(), "fwwin://localhost/index.html");

    // A port that was just free refuses the connection.
    const std::string refused = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
    w->webview().navigate(refused);
    EXPECT_TRUE(pump_until([&] { return !failures.empty(); }));
    // The wait above is non-fatal, and back() on an empty vector is undefined, so the test has to
    // stop here if no failure arrived.
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().url, refused);
    EXPECT_EQ(failures.back().kind, fw::LoadFailure::Kind::connection) << failures.back().message;
}

}  // namespace
