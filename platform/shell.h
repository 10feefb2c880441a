#pragma once
// What a program asks of the desktop shell: open something with its default handler, show an
// item in the file manager, and tie a window to an application id (its window class), which
// the desktop matches with shortcuts and notifications of the same id.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace platform {

// An absolute path is opened as a file or folder; anything else with a scheme as an address.
[[nodiscard]] std::expected<void, std::string> shell_open(std::string_view target);

// Shows the item selected in its folder; without a file manager on the bus, opens the folder.
// An empty bus address means the session bus.
[[nodiscard]] std::expected<void, std::string> shell_reveal(const std::filesystem::path& item, std::string_view bus_address = {});

// Sets the window's class (both name and class) to app_id. Before the window is realized this
// takes effect when it is; afterwards it is set on the X window at once.
void set_window_app_id(GtkWindow* window, std::string_view app_id);

}  // namespace platform
