#pragma once
// Setup: turns the built application into the running client, in a fixed order, since later
// steps and the threads they start use what earlier steps made.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace wl {

// What tests change about setup. Main thread, before setup runs.
struct SetupOptions {
    // How long after setup the hidden capture window is made.
    std::chrono::milliseconds prewarm_delay{20'000};
    // Runs on the main thread when the prewarm delay has passed in place of making the hidden
    // capture window; empty: the window is made.
    std::function<void()> prewarm_capture_window;
    // When set, setup appends the name of every managed state and step as it reaches it.
    std::vector<std::string>* trace = nullptr;
    // The bus the tray is published on; empty: the session bus.
    std::string tray_bus;
};
SetupOptions& setup_options();

[[nodiscard]] std::expected<void, std::string> setup_app(fw::App& app);
// The orderly end, once the loop has ended: the sync stops touching the folder, then files on
// demand's filter goes, so that every program sees the folder's real files again. (A crash
// leaves the filter behind; the next start recovers the folder.)
void shut_down_app(fw::App& app);
// Records a step in the trace when one is set.
void trace_setup_step(std::string_view step);

// Registers the assistant key ("ctrl+alt+g", else "ctrl+alt+j") and the capture key
// ("ctrl+shift+q") through `reg`, giving every line for standard error to `err`.
using RegisterKey = std::function<std::expected<void, std::string>(std::string_view key)>;
void register_keys(const RegisterKey& reg, const std::function<void(const std::string&)>& err);

}  // namespace wl
