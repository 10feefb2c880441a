/*
 * Keeps a single launcher window, found by its label: an existing one is told to refresh and
 * brought forward, otherwise one is made from a bundled page and then adjusted through its GTK
 * window.
 */
#include "app/launcher_window.h"

#include <gtk/gtk.h>

#include "app/parts.h"
#include "platform/shell.h"

namespace wl {

void show_launcher(fw::App& app) {
    if (auto w = app.window("launcher")) {
        // The page reloads its state on this event; a second window is never made.
        w->webview().eval("window.dispatchEvent(new Event('wl:launcher-refresh'))");
        w->unminimize();
        w->show();
        w->focus();
        return;
    }
    fw::WindowOptions o;
    o.label = "launcher";
    o.url = "launcher.html";
    o.title = "Weftlane apps";
    o.width = 760;
    o.height = 640;
    o.min_width = 420;
    o.min_height = 520;
    o.center = true;
    o.decorations = false;
    o.background = fw::Color{248, 250, 252, 255};
    auto made = app.create_window(o);
    if (!made) return;
    // These settings need the native widget, so they follow creation and are skipped when there is
    // none. The application id is that of the first part row.
    if (GtkWidget* native = (*made)->native()) {
        gtk_window_set_decorated(GTK_WINDOW(native), FALSE);
        platform::set_window_app_id(GTK_WINDOW(native), part_table().front().app_id);
    }
}

}  // namespace wl
