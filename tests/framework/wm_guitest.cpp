// Window behaviour that only a window manager gives: focus, staying above, leaving the
// taskbar, coming back from minimized. The program runs its own X server with openbox on it,
// and GDK opens that display as its default, so the shared display of other tests is not
// touched and a window manager is certain to be there.
#include "fakes/child_process.h"
#include "fakes/xvfb.h"
#include "gui_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using fwtest::pump_until;
using Kind = fw::WindowEvent::Kind;

class WindowManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new fakes::PrivateDisplay(1024, 768);
        if (!display_->started()) return;
        setenv("DISPLAY", display_->name().c_str(), 1);
        wm_pid_ = fakes::spawn_tied({"openbox", "--sm-disable"}, {}, &wm_error_);
        if (wm_pid_ < 0) return;
        if (!gtk_init_check(nullptr, nullptr)) return;
        // The manager is ready once it names its check window on the root.
        Display* x = xdisplay();
        Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        wm_ready_ = pump_until([&] { return !window_property(DefaultRootWindow(x), check, XA_WINDOW).empty(); });
    }
    static void TearDownTestSuite() {
        fakes::end_child(wm_pid_);
        wm_pid_ = -1;
        // The X server stays until the process ends (GDK keeps its connection open), and
        // ends with it.
    }

    void SetUp() override {
        ASSERT_TRUE(display_->started()) << display_->error();
        ASSERT_TRUE(wm_error_.empty()) << wm_error_;
        ASSERT_TRUE(gdk_display_get_default()) << "GDK did not open " << display_->name();
        ASSERT_EQ(gdk_display_get_name(gdk_display_get_default()), display_->name());
        ASSERT_TRUE(wm_ready_) << "openbox did not come up";
        fw::Builder b;
        b.scheme("fwtest").page_api("fwtest").data_dir(fwtest::unique_dir("wm"))
            .on_window_event([this](fw::Window& w, fw::WindowEvent& ev) { events.emplace_back(w.label(), ev.kind); });
        auto built = b.build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
    }
    void TearDown() override { app.reset(); }

    std::shared_ptr<fw::Window> open(const std::string& label, bool above = false, bool skip = false) {
        fw::WindowOptions o;
        o.label = label;
        o.width = 300;
        o.height = 200;
        o.always_on_top = above;
        o.skip_taskbar = skip;
        auto w = app->create_window(o);
        EXPECT_TRUE(w) << w.error();
        if (!w) return nullptr;
        EXPECT_TRUE(pump_until([&] { return managed(**w); })) << label << " was not managed";
        return *w;
    }

    static Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
    static Atom atom(const char* name) { return XInternAtom(xdisplay(), name, False); }
    static Window xid(const fw::Window& w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w.native())); }

    // A property of 32-bit items (atoms, windows), as the server holds it now.
    static std::vector<unsigned long> window_property(Window win, Atom property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(xdisplay(), win, property, 0, 1024, False, type, &actual, &format, &n, &after,
                               &data) == Success &&
            data && format == 32) {
            auto* items = reinterpret_cast<unsigned long*>(data);
            out.assign(items, items + n);
        }
        if (data) XFree(data);
        return out;
    }
    static bool has_state(const fw::Window& w, const char* state) {
        auto states = window_property(xid(w), atom("_NET_WM_STATE"), XA_ATOM);
        return std::ranges::find(states, atom(state)) != states.end();
    }
    // The manager lists the windows it manages on the root.
    static bool managed(const fw::Window& w) {
        auto list = window_property(DefaultRootWindow(xdisplay()), atom("_NET_CLIENT_LIST"), XA_WINDOW);
        return std::ranges::find(list, xid(w)) != list.end();
    }
    static Window active_window() {
        auto v = window_property(DefaultRootWindow(xdisplay()), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        return v.empty() ? None : v.front();
    }
    bool saw(const std::string& label, Kind kind) const {
        return std::ranges::find(events, std::pair{label, kind}) != events.end();
    }

    std::unique_ptr<fw::App> app;
    std::vector<std::pair<std::string, Kind>> events;
    static inline fakes::PrivateDisplay* display_ = nullptr;  // lives, and its server, until the process ends
    static inline pid_t wm_pid_ = -1;
    static inline std::string wm_error_;
    static inline bool wm_ready_ = false;
};

TEST_F(WindowManager, StateHintsAreHonoured) {
    struct Case {
        std::string label;
        bool above, skip;
    };
    const Case cases[] = {{"plain", false, false}, {"above", true, false}, {"skip", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        auto w = open(c.label, c.above, c.skip);
        ASSERT_TRUE(w);
        // The manager rewrites the property from its own view once it manages the window.
        EXPECT_TRUE(pump_until([&] {
            return has_state(*w, "_NET_WM_STATE_ABOVE") == c.above &&
                   has_state(*w, "_NET_WM_STATE_SKIP_TASKBAR") == c.skip;
        })) << c.label;
        EXPECT_EQ(w->is_always_on_top(), c.above) << c.label;
    }
    // A window kept above stays over a normal one that is raised after it.
    auto above = app->window("above");
    auto later = open("later");
    ASSERT_TRUE(later);
    later->focus();
    EXPECT_TRUE(pump_until([&] {
        auto stack = window_property(DefaultRootWindow(xdisplay()), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        auto a = std::ranges::find(stack, xid(*above)), l = std::ranges::find(stack, xid(*later));
        return active_window() == xid(*later) && a != stack.end() && l != stack.end() && a > l;
    }));
}

TEST_F(WindowManager, FocusGoesToTheAskedWindowWithEvents) {
    auto one = open("one");
    auto two = open("two");
    ASSERT_TRUE(one && two);
    // The manager focuses a new window on its own, at a moment of its choosing: wait for that
    // to settle before asking, so each request below is a real change of focus.
    two->focus();
    ASSERT_TRUE(pump_until([&] { return active_window() == xid(*two) && two->is_focused(); }));
    // The manager may pass focus back and forth on its own while it settles a request (seen
    // under load: the asked window, the other, the asked one again, within a few ms), and each
    // of those changes is reported. What must never happen is a report without a change: a
    // window told twice in a row that it gained, or lost, focus.
    std::vector<Kind> two_seen;
    two->on_event([&](fw::Window&, fw::WindowEvent& ev) {
        if (ev.kind == Kind::focused || ev.kind == Kind::unfocused) two_seen.push_back(ev.kind);
    });
    for (auto* w : {one.get(), two.get(), one.get()}) {
        events.clear();
        w->focus();
        const fw::Window* other = w == one.get() ? two.get() : one.get();
        EXPECT_TRUE(pump_until([&] {
            return active_window() == xid(*w) && w->is_focused() && saw(w->label(), Kind::focused) &&
                   saw(other->label(), Kind::unfocused);
        })) << w->label();
        EXPECT_FALSE(other->is_focused()) << other->label();
    }
    // Focused when the watch began, asked away, back and away again.
    ASSERT_GE(two_seen.size(), 3u);
    EXPECT_EQ(two_seen.front(), Kind::unfocused);
    EXPECT_EQ(two_seen.back(), Kind::unfocused);
    EXPECT_EQ(std::ranges::adjacent_find(two_seen), two_seen.end()) << "a focus change was reported twice";
}

TEST_F(WindowManager, UnminimizeBringsTheWindowBack) {
    auto w = open("main");
    ASSERT_TRUE(w);
    auto viewable = [&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(xdisplay(), xid(*w), &a) && a.map_state == IsViewable;
    };
    ASSERT_TRUE(pump_until(viewable));
    w->minimize();
    EXPECT_TRUE(pump_until([&] { return w->is_minimized() && has_state(*w, "_NET_WM_STATE_HIDDEN") && !viewable(); }));
    w->unminimize();
    EXPECT_TRUE(pump_until([&] { return !w->is_minimized() && !has_state(*w, "_NET_WM_STATE_HIDDEN") && viewable(); }));
    w->focus();
    EXPECT_TRUE(pump_until([&] { return active_window() == xid(*w) && w->is_focused(); }));
}

}  // namespace
