#pragma once
// The sync_ commands' bodies come from the sync engine; this fills their slots and the
// kick hook of sync_now and sync_set_limit.
#include "commands/context.h"
#include "commands/local_files.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wl::commands {

// Asks the user for a folder and waits for the answer: none when there was no choice. Called
// on a command thread, never on the main thread.
using FolderPicker =
    std::function<std::optional<std::filesystem::path>(const std::string& title, const std::filesystem::path& start)>;

// The desktop's folder chooser, shown on the main thread.
FolderPicker desktop_folder_picker();
// Ends every wait for that chooser with no choice: once the main loop has ended nobody can
// answer it, and the runtime could not stop while a command waits.
void release_sync();

// The files and folder that sync_open_rel and sync_open_folder open go to `opener`; the
// folder that sync_change_folder moves to is asked of `pick`.
void wire_sync(CommandContext& ctx, std::shared_ptr<localfiles::Opener> opener = std::make_shared<DesktopOpener>(),
               FolderPicker pick = desktop_folder_picker());

}  // namespace wl::commands
