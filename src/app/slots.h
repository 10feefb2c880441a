#pragma once
// What run() gives the application builder, one function per setting. The modules that
// own a setting fill in its function; a facility that is not built yet gives nullptr and is
// left out of the builder.
#include <filesystem>
#include <memory>

#include "framework/app.h"

namespace wl::slots {

// Builder settings in their registration order.
void on_window_event(fw::Window& window, fw::WindowEvent& event);  // 1: remembers the focused part
std::unique_ptr<fw::Facility> single_instance();                   // 2: forwards a second launch
std::unique_ptr<fw::Facility> opener();                            // 3: opens addresses and files
std::unique_ptr<fw::Facility> dialogs();                           // 4: file and folder dialogs
std::unique_ptr<fw::Facility> clipboard();                         // 5
std::filesystem::path config_dir();                                // 6: folder of .window-state.json
std::unique_ptr<fw::Facility> global_shortcuts();                  // 7
std::unique_ptr<fw::Facility> updater();                           // 8
bool invoke_handler(fw::Invocation& invocation);                   // 9: the command dispatcher
std::expected<void, std::string> setup_app(fw::App& app);          // 10

}  // namespace wl::slots
