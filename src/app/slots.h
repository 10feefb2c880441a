#pragma once
// What run() gives the application builder, one function per setting. A facility that is
// not built yet gives nullptr and is left out of the builder.
#include <filesystem>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/global_shortcuts.h"

namespace wl::commands {
struct CommandContext;
}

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
[[nodiscard]] std::expected<void, std::string> setup_app(fw::App& app);          // 10

// Puts text on the clipboard from any thread (the copy itself runs on the main thread);
// "not available" while the clipboard facility is not set up.
std::expected<void, std::string> copy_text(const std::string& text);

// The facility's shortcuts while it exists, else nullptr. Main thread.
fw::GlobalShortcuts* shortcuts();

// The page commands' context, made for a built application and kept until release_commands;
// invoke_handler answers nothing before. Main thread.
void attach_commands(fw::App& app);
void release_commands();
// That context while it exists, else nullptr: the tray runs some page commands' own bodies.
commands::CommandContext* command_context();

}  // namespace wl::slots
