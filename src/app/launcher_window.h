#pragma once
// The launcher: the client's own small window that opens the chosen parts and holds the
// start-up settings.
#include "framework/app.h"

namespace wl {

// Main thread: brings the launcher forward with fresh state, or makes it when there is none.
void show_launcher(fw::App& app);

}  // namespace wl
