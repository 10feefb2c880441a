#pragma once
// A JSON reader stricter than the library's default: no byte-order mark, nesting at most 128
// deep, and duplicate keys refused wherever a record's fields are read (a duplicate would
// make one of two values win silently). Containers whose keys are data (a map of ids) may
// allow duplicates, the later value replacing the earlier.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace wl::localstore {

struct StrictRules {
    // Role of a container from its parent's role, and its key (in an object) or index.
    int (*child_role)(int parent, bool parent_is_object, std::string_view key, std::size_t index);
    bool (*allows_duplicates)(int role);
    int top_role = 0;
};

[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, const StrictRules& rules);

// Duplicates refused everywhere.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

}  // namespace wl::localstore
