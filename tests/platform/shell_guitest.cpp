// Google Test first: the X11 headers define None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/shell.h"

#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace {

// Reads the class hint back from the X server. The widget must be realized first, since it has no
// GdkWindow to ask before that. A window without the hint gives two empty strings. Xlib allocates
// both names, so they are copied before XFree.
std::pair<std::string, std::string> x_class(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    XClassHint hint{};
    if (!XGetClassHint(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &hint)) return {};
    std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return out;
}

TEST(Shell, WindowCarriesItsAppIdBeforeAndAfterRealizing) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    const std::string id = "com.example.app.studio";
    GtkWidget* early = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    platform::set_window_app_id(GTK_WINDOW(early), id);
    gtk_widget_realize(early);
    // The id was set while no X window existed, so this shows that it was carried over when the
    // window was realized.
    EXPECT_EQ(x_class(early), std::make_pair(id, id));

    GtkWidget* late = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(late);
    platform::set_window_app_id(GTK_WINDOW(late), id);
    EXPECT_EQ(x_class(late), std::make_pair(id, id));
    // A second call on the same window must replace both halves of the hint.
    platform::set_window_app_id(GTK_WINDOW(late), "com.example.app");
    EXPECT_EQ(x_class(late), std::make_pair(std::string("com.example.app"), std::string("com.example.app")));
    gtk_widget_destroy(early);
    gtk_widget_destroy(late);
}

TEST(Shell, OpenTellsPathsFromAddresses) {
    struct Case { std::string target, error; };
    // The second target holds a colon but starts with a slash, so it must count as a path. The
    // third has neither and is a relative path.
    const Case cases[] = {
        {"/nonexistent/wl-file.txt", "No such file or directory (os error 2)"},
        {"/nonexistent/wl-odd:name", "No such file or directory (os error 2)"},
        {"wl-missing-relative.txt", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = platform::shell_open(c.target);
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error(), c.error) << c.target;
    }
    // Text before a colon and no leading slash makes this an address, so the missing-file error
    // would mean it was looked up on disk.
    auto address = platform::shell_open("wl-nothing-handles-this:page");
    ASSERT_FALSE(address);
    EXPECT_NE(address.error(), "No such file or directory (os error 2)");
    auto reveal = platform::shell_reveal("/nonexistent/wl-file.txt");
    ASSERT_FALSE(reveal);
    EXPECT_EQ(reveal.error(), "No such file or directory (os error 2)");
}

}  // namespace
