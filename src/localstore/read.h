#pragma once
// Reading operations of the store: file contents, the entry of a local path, listings.
#include "localstore/store.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

struct EntryRow {
    std::string id;
    std::string rel;
    std::string version;
    std::string org;
    Keep keep = Keep::opened;
    bool operator==(const EntryRow&) const = default;
};

[[nodiscard]] std::expected<std::string, std::string> read_entry_file(const LocalStore& s, const std::string& id);
[[nodiscard]] std::expected<std::string, std::string> read_rel_file(const LocalStore& s, std::string_view rel);

// The part of a path handed over by the file manager below the root, compared component by
// component, with '\' turned into '/'; empty for the root itself, nothing when outside.
std::optional<std::string> rel_under_root(const std::filesystem::path& root, std::string_view path);

// The entry whose file lies at a path handed over by the file manager, compared as paths
// below the visible root (the one the file manager knows) and, for the rest, ignoring ASCII
// case.
std::optional<std::string> entry_for_path(const LocalStore& s, std::string_view path);

std::vector<std::string> entry_keys(const LocalStore& s);
std::vector<EntryRow> entry_rows(const LocalStore& s);
// The rows of only the entries `wanted` picks, asked of each entry in id order while the
// caller holds the store: a phase that looks at every entry but acts on few need not copy
// them all.
using EntryFilter = std::function<bool(const std::string& id, const Entry& e)>;
std::vector<EntryRow> entry_rows(const LocalStore& s, const EntryFilter& wanted);

}  // namespace wl::localstore
