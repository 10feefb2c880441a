#pragma once
// Moving the synchronised folder, the store with it, while the sync is held still. The
// replies are short codes the sync page turns into sentences: "cancelled", "network",
// "inside", "other_sync", "not_empty", "on_demand", "busy", "copy: " and the copy's error,
// or the text of a file-system or store error.
#include "localfiles/local.h"
#include "sync/sync.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace wl::sync {

// The title of the folder dialog that asks where the folder goes.
inline constexpr const char* kChangeFolderTitle = "Where should the Weftlane folder be?";

// How long the move waits for a running pass to end before it gives up: `polls` looks at
// the running flag, `poll` apart. Tests shorten them.
struct FolderChangeWait {
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(500);
    unsigned polls = 600;
};

// The folder the sync moves to for a folder the user chose: the choice itself when it is
// named "Weftlane" (ASCII case ignored), else the choice joined with "Weftlane". "cancelled"
// for no choice or one that is not a local (absolute) path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> folder_for_choice(
    const std::optional<std::filesystem::path>& chosen);

// Checks the new folder, then moves the current one there under the store lock and stores
// `folder`. Whatever the outcome once the hold is set, the hold is cleared, the watcher
// restarted on the folder the configuration names, the Explorer verbs written again and the
// sync kicked. A second change while one runs is refused with "busy". Blocks: never call it
// on the main thread.
[[nodiscard]] std::expected<std::string, std::string> change_sync_folder(Sync& sync, localfiles::Local& local,
                                                                       const std::filesystem::path& target,
                                                                       const FolderChangeWait& wait = {});

// Copies a folder tree: folders recursively, files replacing files of the same name,
// symbolic links as links (their targets are not read, so nothing from outside the tree is
// pulled into it). Sockets, pipes and devices are skipped. The first error stops the copy.
[[nodiscard]] std::expected<void, std::string> copy_folder_tree(const std::filesystem::path& source,
                                                                const std::filesystem::path& target);

}  // namespace wl::sync
