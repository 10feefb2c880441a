#include "framework/global_shortcuts.h"
#include "fakes/xvfb.h"
#include "framework/poll_until.h"

#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fw {
void PrintTo(ShortcutState s, std::ostream* os) { *os << (s == ShortcutState::pressed ? "pressed" : "released"); }
}  // namespace fw

namespace {

using Event = std::pair<std::string, fw::ShortcutState>;
constexpr auto pressed = fw::ShortcutState::pressed;
constexpr auto released = fw::ShortcutState::released;

// Lets every event the server has sent reach the handler: a round trip on our own
// connection after the typist's requests are through.
void settle(GdkDisplay* gdk) {
    XSync(GDK_DISPLAY_XDISPLAY(gdk), False);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
}

int g_other_error = 0;
int record_error(Display*, XErrorEvent* e) {
    g_other_error = e->error_code;
    return 0;
}

// Another X client grabbing a combination for itself; gives the X error it got (0: granted).
int grab_as_other_client(Display* other, KeySym sym, unsigned mods) {
    g_other_error = 0;
    auto old = XSetErrorHandler(record_error);
    XGrabKey(other, XKeysymToKeycode(other, sym), mods, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(old);
    return g_other_error;
}

class GlobalKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new fakes::PrivateDisplay();
        ASSERT_TRUE(server_->started()) << server_->error();
        gdk_ = gdk_display_open(server_->name().c_str());
        ASSERT_NE(gdk_, nullptr);
    }
    static void TearDownTestSuite() {
        if (gdk_) gdk_display_close(gdk_);
        gdk_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(gdk_, nullptr);
        typist_ = XOpenDisplay(server_->name().c_str());
        ASSERT_NE(typist_, nullptr);
        keys_ = std::make_unique<fw::GlobalShortcuts>(
            [this](const std::string& text, fw::ShortcutState s) { events_.emplace_back(text, s); }, gdk_);
    }
    void TearDown() override {
        keys_.reset();
        if (typist_) XCloseDisplay(typist_);
    }

    // Presses (true) or releases (false) keys as a keyboard would, in the order given.
    void type(std::initializer_list<std::pair<KeySym, bool>> steps) {
        for (auto [sym, down] : steps)
            XTestFakeKeyEvent(typist_, XKeysymToKeycode(typist_, sym), down ? True : False, CurrentTime);
        XSync(typist_, False);
    }
    void tap(KeySym sym) { type({{sym, true}, {sym, false}}); }

    static fakes::PrivateDisplay* server_;
    static GdkDisplay* gdk_;
    Display* typist_ = nullptr;
    std::unique_ptr<fw::GlobalShortcuts> keys_;
    std::vector<Event> events_;
};
fakes::PrivateDisplay* GlobalKeys::server_ = nullptr;
GdkDisplay* GlobalKeys::gdk_ = nullptr;

TEST_F(GlobalKeys, PressThenReleaseReachTheHandlerInOrder) {
    ASSERT_TRUE(keys_->register_shortcut("Ctrl+Alt+G"));
    ASSERT_TRUE(keys_->register_shortcut("ctrl+shift+q"));
    struct Case {
        const char* what;
        KeySym lock;  // a lock key toggled on before and off after, or NoSymbol
        std::vector<std::pair<KeySym, bool>> steps;
        std::vector<Event> want;
    };
    const Case cases[] = {
        {"plain", NoSymbol,
         {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_g, true}, {XK_g, false}, {XK_Alt_L, false},
          {XK_Control_L, false}},
         {{"Ctrl+Alt+G", pressed}, {"Ctrl+Alt+G", released}}},
        {"modifiers let go first", NoSymbol,
         {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_g, true}, {XK_Control_L, false},
          {XK_Alt_L, false}, {XK_g, false}},
         {{"Ctrl+Alt+G", pressed}, {"Ctrl+Alt+G", released}}},
        {"caps lock on", XK_Caps_Lock,
         {{XK_Control_L, true}, {XK_Shift_L, true}, {XK_q, true}, {XK_q, false}, {XK_Shift_L, false},
          {XK_Control_L, false}},
         {{"ctrl+shift+q", pressed}, {"ctrl+shift+q", released}}},
        {"num lock on", XK_Num_Lock,
         {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_g, true}, {XK_g, false}, {XK_Alt_L, false},
          {XK_Control_L, false}},
         {{"Ctrl+Alt+G", pressed}, {"Ctrl+Alt+G", released}}},
        {"a modifier missing", NoSymbol,
         {{XK_Control_L, true}, {XK_g, true}, {XK_g, false}, {XK_Control_L, false}}, {}},
        {"a modifier too many", NoSymbol,
         {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_Shift_L, true}, {XK_g, true}, {XK_g, false},
          {XK_Shift_L, false}, {XK_Alt_L, false}, {XK_Control_L, false}},
         {}},
    };
    for (const auto& c : cases) {
        events_.clear();
        if (c.lock != NoSymbol) tap(c.lock);
        for (auto [sym, down] : c.steps) type({{sym, down}});
        if (!c.want.empty()) {
            EXPECT_TRUE(fwtest::poll_until([&] { return events_.size() >= c.want.size(); })) << c.what;
        }
        settle(gdk_);
        if (c.lock != NoSymbol) tap(c.lock);
        EXPECT_EQ(events_, c.want) << c.what;
    }
}

TEST_F(GlobalKeys, HeldKeyGivesOnePressAndOneRelease) {
    // A fast auto-repeat on this server, so that a short hold already repeats many times.
    XkbSetAutoRepeatRate(typist_, XkbUseCoreKbd, 20, 10);
    XKeyboardControl ctl{};
    ctl.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(typist_, KBAutoRepeatMode, &ctl);
    XSync(typist_, False);

    // Counts what the server really sends, before the shortcuts see it.
    struct Counter {
        Display* x;
        int presses = 0, releases = 0;
    } counter{GDK_DISPLAY_XDISPLAY(gdk_)};
    auto count = +[](GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* c = static_cast<Counter*>(data);
        auto* ev = static_cast<XEvent*>(native);
        if (ev->xany.display == c->x && ev->type == KeyPress) ++c->presses;
        if (ev->xany.display == c->x && ev->type == KeyRelease) ++c->releases;
        return GDK_FILTER_CONTINUE;
    };
    // Filters run in the order added: this one must come before the shortcuts' own.
    keys_.reset();
    gdk_window_add_filter(nullptr, count, &counter);
    // GDK asks for detectable auto-repeat itself when it opens a display; the shortcuts must
    // not rely on that, so it is switched off here.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(counter.x, False, &supported);
    keys_ = std::make_unique<fw::GlobalShortcuts>(
        [this](const std::string& text, fw::ShortcutState s) { events_.emplace_back(text, s); }, gdk_);
    ASSERT_TRUE(keys_->register_shortcut("ctrl+alt+g"));

    type({{XK_Control_L, true}, {XK_Alt_L, true}, {XK_g, true}});
    EXPECT_TRUE(fwtest::poll_until([&] { return counter.presses >= 10; })) << "the server did not repeat";
    type({{XK_g, false}, {XK_Alt_L, false}, {XK_Control_L, false}});
    EXPECT_TRUE(fwtest::poll_until([&] { return events_.size() >= 2; }));
    settle(gdk_);
    gdk_window_remove_filter(nullptr, count, &counter);

    EXPECT_EQ(events_, (std::vector<Event>{{"ctrl+alt+g", pressed}, {"ctrl+alt+g", released}}));
    // The grab ends with the release of g, so the modifiers' releases go elsewhere: the one
    // release seen is the real one, none came from the repeats.
    EXPECT_EQ(counter.releases, 1);

    ctl.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(typist_, KBAutoRepeatMode, &ctl);
    XSync(typist_, False);
}

TEST_F(GlobalKeys, KeyHeldByAnotherClientIsReportedAndUnregisterFreesIt) {
    Display* other = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(grab_as_other_client(other, XK_g, ControlMask | Mod1Mask), 0);

    auto taken = keys_->register_shortcut("ctrl+alt+g");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "the key combination is grabbed by another X client");
    EXPECT_FALSE(keys_->is_registered("ctrl+alt+g"));
    // Nothing of the failed attempt stays behind: a different combination still works, and
    // the same one once the other client lets go.
    ASSERT_TRUE(keys_->register_shortcut("ctrl+alt+j"));
    XUngrabKey(other, XKeysymToKeycode(other, XK_g), ControlMask | Mod1Mask, DefaultRootWindow(other));
    XSync(other, False);
    ASSERT_TRUE(keys_->register_shortcut("ctrl+alt+g"));
    EXPECT_FALSE(keys_->register_shortcut("control+alt+G")) << "the same combination twice";

    // Held by us, refused to the other client; after unregistering it can take it.
    EXPECT_EQ(grab_as_other_client(other, XK_g, ControlMask | Mod1Mask), BadAccess);
    ASSERT_TRUE(keys_->unregister_shortcut("ctrl+alt+g"));
    EXPECT_FALSE(keys_->is_registered("ctrl+alt+g"));
    EXPECT_FALSE(keys_->unregister_shortcut("ctrl+alt+g"));
    EXPECT_EQ(grab_as_other_client(other, XK_g, ControlMask | Mod1Mask | LockMask), 0);
    EXPECT_EQ(grab_as_other_client(other, XK_g, ControlMask | Mod1Mask), 0);

    // Dropping the object frees what it still holds.
    keys_.reset();
    EXPECT_EQ(grab_as_other_client(other, XK_j, ControlMask | Mod1Mask | Mod2Mask), 0);
    XCloseDisplay(other);
}

}  // namespace

namespace {

TEST(GlobalKeysDisplay, ClosedDisplayRefusesLaterCallsWithoutCrashing) {
    fakes::PrivateDisplay server;
    ASSERT_TRUE(server.started()) << server.error();
    GdkDisplay* gdk = gdk_display_open(server.name().c_str());
    ASSERT_NE(gdk, nullptr);
    fw::GlobalShortcuts keys([](const std::string&, fw::ShortcutState) {}, gdk);
    ASSERT_TRUE(keys.register_shortcut("ctrl+alt+g"));
    gdk_display_close(gdk);
    auto later = keys.register_shortcut("ctrl+alt+j");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "global shortcuts need an open X11 display");
    EXPECT_FALSE(keys.is_registered("ctrl+alt+g"));
    EXPECT_FALSE(keys.unregister_shortcut("ctrl+alt+g"));
}

}  // namespace
