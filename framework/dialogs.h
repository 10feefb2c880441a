#pragma once
// Dialogs that ask the user for a place on the disk.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace fw {

// The chosen folder, or nothing when the dialog was cancelled or closed.
using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;

// Shows a modal folder chooser titled `title`, opened at `start` when that is a folder, over
// `parent` when given. Only local folders can be chosen. Returns at once; `done` is called
// exactly once, on the main thread, when the user has decided. Main thread only.
void pick_folder(const std::string& title, const std::filesystem::path& start, FolderChosen done,
                 GtkWindow* parent = nullptr);

}  // namespace fw
