#pragma once
// The tray's entry for a downloaded update: "Restart to update to " + version at the top of
// the menu, with a separator below it; choosing it installs the update.
#include <string>

#include "framework/app.h"

namespace wl {

// Main thread. Does nothing without the tray menu.
void show_update_in_tray(fw::App& app, const std::string& version);
// The entry's action: hands the installation to the main thread.
void on_tray_update(fw::App& app);
// Gives the update module what it needs of the application: its tray entry.
void wire_update(fw::App& app);

}  // namespace wl
