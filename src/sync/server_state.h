#pragma once
// The platform's whole synchronised tree as one reply (GET /api/sync/state), read strictly:
// a reply that breaks one rule anywhere is refused whole, so a pass never works from half a
// tree.
#include "sync/requests.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::sync {

struct SUser {
    std::string id;
    std::optional<std::string> name;
    bool operator==(const SUser&) const = default;
};

struct SFlow {
    std::string id;
    std::string name;
    bool pinned = false;
    bool operator==(const SFlow&) const = default;
};

struct SItem {
    std::string id;
    std::string title;
    std::string flow;
    bool operator==(const SItem&) const = default;
};

struct SHome {
    std::string flow;
    std::string item;
    std::string title;
    bool operator==(const SHome&) const = default;
};

struct SFile {
    std::string id;
    std::string name;
    std::string version;
    std::string sha;
    std::uint64_t bytes = 0;
    std::vector<std::string> flows;
    std::string updated_at;
    std::vector<SItem> items;
    std::optional<SHome> home;
    bool operator==(const SFile&) const = default;
};

struct SWorkspace {
    std::string id;
    std::string name;
    std::optional<std::string> folder;
    std::vector<SFlow> flows;
    std::vector<SFile> files;
    bool operator==(const SWorkspace&) const = default;
};

struct SState {
    SUser user;
    std::string unfiled;
    std::vector<SWorkspace> workspaces;
    bool operator==(const SState&) const = default;
};

// The error text is "Failed to read JSON: " followed by what was wrong and where reading
// stopped ("missing field `id` at line 1 column 9").
[[nodiscard]] std::expected<SState, std::string> parse_sync_state(std::string_view body);

// GET /api/sync/state, read with parse_sync_state (a refusal is Failed with its text).
SyncResult<SState> fetch_sync_state(const RequestContext& context);

}  // namespace wl::sync
