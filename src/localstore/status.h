#pragma once
// File status and usage: read-only questions about entries and the disk.
#include "localstore/changes.h"
#include "localstore/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wl::localstore {

struct FileStatus {
    std::string id;
    bool local = false;
    Keep keep = Keep::opened;
    bool changed = false;
    std::string version;
    bool operator==(const FileStatus&) const = default;
};

nlohmann::ordered_json to_json(const FileStatus& st);

// With `seen`, the change walk's finding answers for a file while it holds (SeenFiles).
std::optional<FileStatus> entry_status(const LocalStore& s, const std::string& id, const SeenFiles* seen = nullptr);
std::vector<FileStatus> statuses(const LocalStore& s, const std::vector<std::string>& ids);

// Bytes that kept files take on disk now (not the recorded sizes).
std::uint64_t used_bytes(const LocalStore& s, const SeenFiles* seen = nullptr);

}  // namespace wl::localstore
