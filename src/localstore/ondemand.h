#pragma once
// Files on demand inside the store: lending and withdrawing the on-demand hooks, the
// placeholder sweep of a sync pass, and the identity of the placeholder at a path.
#include "localstore/store.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

struct PlaceholderState {
    bool placeholder = false;
    bool in_sync = false;
    bool dehydrated = false;
    bool pinned = false;
    bool unpinned = false;
    bool operator==(const PlaceholderState&) const = default;
};

// The placeholder queries and changes of on-demand files that the store calls directly
// (besides the hooks). On-demand files builds on the store, so the store reaches them
// through this interface; none of them calls back into the store.
class PlaceholderFiles {
public:
    virtual ~PlaceholderFiles() = default;
    // All flags false when the path's attributes cannot be read.
    virtual PlaceholderState placeholder_state(const std::filesystem::path& file) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> revert_placeholder(const std::filesystem::path& file) = 0;
};

// One entry's local path, copied before any file is touched so that the walks may change
// entries as they go. `keep` serves the sweep, `pinned` (kept always) the attach.
struct EntryPath {
    std::string id;
    std::filesystem::path path;
    Keep keep = Keep::opened;
    bool pinned = false;
};

// Every entry in id order (an entry whose rel the checked join refuses is left out).
std::vector<EntryPath> collect_entry_paths(const LocalStore& s);

// Takes a share of the hooks and turns the unchanged plain files of the record into in-sync
// placeholders. Changes no entry and saves nothing.
void attach_hooks(LocalStore& s, std::shared_ptr<OnDemandHooks> hooks, PlaceholderFiles& files);

// Drops the online-only placeholders (their entries become online), turns the others back
// into plain files, releases the hooks and saves once. An online entry whose file holds
// content (filled, or written by the user) becomes an opened one. Nothing at all without
// hooks.
[[nodiscard]] std::expected<void, std::string> detach_hooks(LocalStore& s, PlaceholderFiles& files);

// Brings the recorded keep modes in line with the user's pin choices in the file manager
// and appends the pinned placeholders without content to `to_hydrate`. An online entry whose
// file holds content again becomes an opened one; content the user wrote there (a plain file
// or a placeholder no longer in sync) counts as changed until the pass has sent it. Saves
// once when anything changed.
void placeholder_sweep(LocalStore& s, PlaceholderFiles& files, std::vector<std::filesystem::path>& to_hydrate);

std::optional<std::string> placeholder_identity(const LocalStore& s, std::string_view rel);

}  // namespace wl::localstore
