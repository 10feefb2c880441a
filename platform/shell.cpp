/*
 * Forwards open and reveal requests to the framework's opener, and sets a window's class through
 * GTK or Xlib, depending on whether the widget is realized yet.
 */
#include "platform/shell.h"

#include "framework/opener.h"

#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace platform {

std::expected<void, std::string> shell_open(std::string_view target) {
    std::string text(target);
    // Text without a scheme, such as "notes.txt", goes to open_path as well.
    if (!text.starts_with('/') && g_uri_peek_scheme(text.c_str())) return fw::open_url(text);
    return fw::open_path(text);
}

std::expected<void, std::string> shell_reveal(const std::filesystem::path& item, std::string_view bus_address) {
    return fw::reveal_item(item, bus_address);
}

void set_window_app_id(GtkWindow* window, std::string_view app_id) {
    std::string id(app_id);
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_realized(widget)) {
        // The only GTK 3 way to choose the class before the X window exists.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_window_set_wmclass(window, id.c_str(), id.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        return;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // Under another GDK backend, such as Wayland, there is no X window to set a class on.
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
    XClassHint hint;
    // The hint wants writable, NUL-terminated text, hence the local copy of app_id.
    hint.res_name = id.data();
    hint.res_class = id.data();
    XSetClassHint(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hint);
}

}  // namespace platform
