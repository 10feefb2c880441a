#pragma once
// Where the platform's places lie in the synchronised folder, and how much of them this PC
// keeps: folder names from the platform's names, the place a local path stands for, the
// folder of a place, and the keep modes of places and files. Built afresh from every state
// a pass reads, so renamed places get their new folders at the next pass.
#include "localstore/manifest.h"
#include "sync/config.h"
#include "sync/server_state.h"
#include "sync/status.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wl::sync {

// Keys are Unicode lower-case folder names (place_folder_name of the platform's names).
struct PlaceFolders {
    const SState* state = nullptr;  // read access to names and flows; outlives the index
    std::string unfiled_key;
    std::unordered_map<std::string, std::size_t> workspace_folders;  // first workspace wins
    // Keyed by workspace index, then folder name.
    std::unordered_map<std::size_t, std::unordered_map<std::string, std::string>> flow_folders;
    // Keyed by flow id, then folder name; a later insertion replaces.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> item_folders_by_name;
    std::unordered_map<std::string, std::string> item_folder_names;  // item id -> folder name
};

struct PathPlace {
    std::size_t workspace = 0;
    std::string flow;  // empty outside every flow folder
    bool operator==(const PathPlace&) const = default;
};

struct PathItemPlace {
    std::string flow;
    std::size_t workspace = 0;
    std::string item;  // empty when no item folder applies
    bool operator==(const PathItemPlace&) const = default;
};

struct FlowItem {
    std::string flow;
    std::string item;
    bool operator==(const FlowItem&) const = default;
};

// `state` must outlive the index.
PlaceFolders build_place_folders(const SState& state);
std::optional<PathPlace> find_place_for_path(const PlaceFolders& index, std::string_view rel);
std::optional<PathItemPlace> place_of_path(const PlaceFolders& index, std::string_view rel);
std::string folder_for_place(const PlaceFolders& index, std::size_t workspace, std::string_view flow,
                             std::string_view item);
FlowItem home_place(const SFile& file);

// The full Unicode lower-case form of UTF-8 text.
std::string unicode_lower(std::string_view text);

// Keep modes. An empty flow id is the workspace's unfiled place.
localstore::Keep effective_keep(const Config& config, const SState& state, std::size_t workspace,
                                std::string_view flow);
localstore::Keep keep_for_server_file(const Config& config, const SState& state, std::size_t workspace,
                                      const SFile& file);
std::vector<SyncPlace> build_places(const SState& state, const Config& config);

// Changed less than 5 seconds ago by the clock now (a time in the future counts too).
bool recently_modified(std::int64_t mtime_seconds);
bool recently_modified(std::int64_t mtime_seconds, std::int64_t now_seconds);

}  // namespace wl::sync
