#include "framework/clipboard.h"

#include <gtk/gtk.h>

namespace fw {

std::expected<void, std::string> write_clipboard_text(std::string_view text, GdkDisplay* display) {
    GdkDisplay* d = display ? display : gdk_display_get_default();
    if (!d) return std::unexpected("no display for the clipboard");
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::unexpected("clipboard text is not UTF-8");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(d, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected("no clipboard on this display");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager take a copy, so a paste still works once we have exited. With
    // no manager running this returns at once.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return {};
}

}  // namespace fw
