/*
 * Compares what fw reports about monitors and the pointer with a private X server of known size.
 * The fixture opens two connections to that server: GDK reads through one, and plain Xlib moves
 * the pointer through the other. Both are closed in TearDown, before the server member is
 * destroyed.
 */
#include "framework/screen.h"
#include "fakes/xvfb.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <ostream>

namespace fw {
// Kept in namespace fw because googletest finds PrintTo through the namespace of the argument's
// type.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{" << r.x << ", " << r.y << ", " << r.width << "x" << r.height << "}";
}
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace fw

namespace {

class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(server_.started()) << server_.error();
        gdk_ = gdk_display_open(server_.name().c_str());
        ASSERT_NE(gdk_, nullptr);
        // A connection of its own, so the pointer moves without GDK having asked for it.
        mover_ = XOpenDisplay(server_.name().c_str());
        ASSERT_NE(mover_, nullptr);
    }
    void TearDown() override {
        if (mover_) XCloseDisplay(mover_);
        if (gdk_) gdk_display_close(gdk_);
    }
    fakes::PrivateDisplay server_{1280, 800};
    GdkDisplay* gdk_ = nullptr;
    Display* mover_ = nullptr;
};

TEST_F(Screen, MonitorsDescribeTheServersScreen) {
    auto all = fw::monitors(gdk_);
    ASSERT_EQ(all.size(), 1u);
    const fw::Rect whole{0, 0, 1280, 800};
    EXPECT_EQ(all[0].geometry, whole);
    // No window manager reserves anything here.
    EXPECT_EQ(all[0].work_area, whole);
    EXPECT_EQ(all[0].scale_factor, 1);
    EXPECT_TRUE(all[0].primary);

    auto primary = fw::primary_monitor(gdk_);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->geometry, whole);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_screen(GTK_WINDOW(window), gdk_display_get_default_screen(gdk_));
    // Before it is realised the widget has no GdkWindow, so no monitor can be looked up from it.
    EXPECT_FALSE(fw::monitor_of_window(GTK_WINDOW(window))) << "not realised yet";
    gtk_widget_realize(window);
    auto mine = fw::monitor_of_window(GTK_WINDOW(window));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->geometry, whole);
    gtk_widget_destroy(window);
}

TEST_F(Screen, PointerPositionFollowsThePointer) {
    struct Case {
        const char* how;
        fw::Point to;
    };
    // Includes corners: on a 1280x800 screen the last pixel is (1279, 799).
    const Case cases[] = {
        {"warp", {100, 200}}, {"motion", {640, 400}}, {"warp", {0, 0}}, {"motion", {1279, 799}},
        {"warp", {1279, 0}},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.how) == "warp")
            XWarpPointer(mover_, None, DefaultRootWindow(mover_), 0, 0, 0, 0, c.to.x, c.to.y);
        else
            XTestFakeMotionEvent(mover_, 0, c.to.x, c.to.y, CurrentTime);
        // Waits until the server has handled the move. Requests on two connections have no order
        // between them, so the query below could otherwise see the old position.
        XSync(mover_, False);
        auto at = fw::pointer_position(gdk_);
        ASSERT_TRUE(at) << at.error();
        EXPECT_EQ(*at, c.to) << c.how;
    }
}

}  // namespace
