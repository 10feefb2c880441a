#pragma once
// Keep modes and freeing: the two operations that change a file's keep mode, the one rule
// that turns an asked mode into one of them, and the ways a path or a place reaches it.
#include "localstore/store.h"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace wl::localstore {

// Which entries a place covers: the unfiled part of a workspace, a whole workspace, or a
// flow or item with the places below it.
struct PlaceSelection {
    std::optional<std::string> unfiled;
    std::optional<std::string> workspace;
    std::string key;
    std::set<std::string> keys;
};

// An empty id in a selection would match every entry without that field (every unfiled
// file for an empty key), so empty fields never match anything.
bool selection_matches(const PlaceSelection& sel, const Entry& e);

// Frees the local copy: "unknown", "changed_here" (unsent edits, or a file of the user's at
// an online entry's path), the on-demand error, or the delete's or the save's error.
[[nodiscard]] std::expected<void, std::string> free_entry(LocalStore& s, const std::string& id);
[[nodiscard]] std::expected<void, std::string> keep_entry(LocalStore& s, const std::string& id, bool always);

// The same operations without their save, for operations that change many entries and
// write the record once. On success the record in memory has changed (and must be saved).
[[nodiscard]] std::expected<void, std::string> free_entry_unsaved(LocalStore& s, const std::string& id);
[[nodiscard]] std::expected<void, std::string> keep_entry_unsaved(LocalStore& s, const std::string& id, bool always);

// The keep-mode table: always -> keep_entry(true), opened -> keep_entry(false),
// online -> free_entry. Unsaved, as above.
[[nodiscard]] std::expected<void, std::string> apply_keep_unsaved(LocalStore& s, const std::string& id, Keep keep);

// An Explorer verb on a path: a file gets the mode at once (the operation's result); a
// folder names the flow of the first entry lying directly in it. Nothing for a path
// outside the folder (as other programs see it: the visible root).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> keep_path(LocalStore& s, std::string_view path, Keep keep);

// Applies a mode to every entry of a place; single refusals ("changed_here") are dropped.
// The record is saved once when anything changed; a failed save stays in memory.
void keep_flow(LocalStore& s, const PlaceSelection& sel, Keep keep);

}  // namespace wl::localstore
