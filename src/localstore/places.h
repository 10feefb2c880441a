#pragma once
// Places of entries: the workspace, flow and item a synchronised file belongs to, recorded
// and read for the sync engine.
#include "localstore/store.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

// What the platform's state of one pass says of a file: the index of its workspace in the
// workspace list and the ids of the flows it belongs to, in the platform's order.
struct PlatformFilePlace {
    std::size_t workspace = 0;
    std::vector<std::string> flows;
};

// The place that a rel's folders stand for: a workspace index and a flow id (empty outside
// any flow folder); nothing outside every workspace folder.
struct FolderPlace {
    std::size_t workspace = 0;
    std::string flow;
};

using FileLookup = std::function<std::optional<PlatformFilePlace>(const std::string& id)>;
using PlaceResolver = std::function<std::optional<FolderPlace>(std::string_view rel)>;

// Sets org and flow when either differs. Unsaved; true when the record changed.
bool set_entry_place_unsaved(LocalStore& s, const std::string& id, const std::string& org, const std::string& flow);
void set_entry_place(LocalStore& s, const std::string& id, const std::string& org, const std::string& flow);

// Records where a file lies after a local move the platform has been told of: "gone"
// when nothing readable is at the new path (tested first), "unknown" for no entry.
[[nodiscard]] std::expected<void, std::string> relocate_entry(LocalStore& s, const std::string& id, const std::string& rel,
                                                const std::string& org, const std::string& flow,
                                                const std::string& item);

// Fills in the place of every entry without a workspace that the platform lists; saves
// once when anything changed (a failed save stays in memory, unreported). A workspace
// index outside the list leaves that entry without a place.
void refresh_places(LocalStore& s, const FileLookup& files, const PlaceResolver& resolve,
                    const std::vector<std::string>& workspace_ids);

struct EntryPlace {
    std::string flow;
    std::string item;
    std::string rel;
    bool operator==(const EntryPlace&) const = default;
};

struct EntryRelPlace {
    std::string rel;
    std::string flow;
    std::string org;
    std::string item;
    bool operator==(const EntryRelPlace&) const = default;
};

[[nodiscard]] std::expected<EntryPlace, std::string> entry_place(const LocalStore& s, const std::string& id);
[[nodiscard]] std::expected<EntryRelPlace, std::string> entry_rel(const LocalStore& s, const std::string& id);
// The empty text when no entry has the id.
std::string entry_flow(const LocalStore& s, const std::string& id);

}  // namespace wl::localstore
