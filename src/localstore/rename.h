#pragma once
// Renames, moves and conflict copies: operations that change where a synchronised file
// lies without touching its content, keeping its entry in step with the disk.
#include "localstore/store.h"

#include <dirent.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wl::localstore {

// Follows a rename made on the platform; false when nothing was done (unsent edits, the
// same name, or the new name taken on disk or by an entry).
[[nodiscard]] std::expected<bool, std::string> rename_entry_file(LocalStore& s, const std::string& id, std::string_view name);

// Follows a move made on the platform into `target_folder` (a folder rel without trailing
// '/'), taking the new flow and item and removing folders the move left empty.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> rename_in_folder(LocalStore& s, const std::string& id,
                                                                        std::string_view target_folder,
                                                                        const std::string& flow,
                                                                        const std::string& item);

// Moves a file into the folder that the current layout gives it; only `item` changes.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> move_entry_file(LocalStore& s, const std::string& id,
                                                                       std::string_view target_folder,
                                                                       const std::string& item);

// The name of the n-th conflict copy (n 1 for the first, which has no number) of a file
// name: "report.final (PC's copy 2).pdf". Never longer than a safe name may be: the
// owner's name and a long extension are bounded and the stem is cut, so every n gives
// its own name.
std::string conflict_copy_name(std::string_view name, std::string_view who, unsigned n);

inline constexpr unsigned max_conflict_candidates = 10000;

// Sets the local version aside under the first free conflict-copy name beside it; the
// entry keeps its rel, and is recorded as set aside (set_aside_mtime) before the file moves.
// Gives the copy's rel.
[[nodiscard]] std::expected<std::string, std::string> keep_conflict_copy(LocalStore& s, const std::string& id,
                                                           std::string_view who);

// Whether the entry's file was set aside as a conflict copy and the platform's version has
// not been put in its place since: its missing file is a download still to come.
bool set_aside_for_conflict(const LocalStore& s, const std::string& id);

// True when the listing yields anything (an error while reading counts). Closes it.
bool dir_has_entries(DIR* listing);

}  // namespace wl::localstore
