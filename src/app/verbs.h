#pragma once
// The client's entries in the classic Explorer context menu of the current user: keep verbs
// on items of the synchronised folder, and a share submenu on every file. Every run writes
// the whole set again, so the folder and the program path in it follow their moves; nothing
// is ever removed.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

// One string value under HKEY_CURRENT_USER; an empty name is the key's default value.
struct RegistryValue {
    std::string key, name, data;
    bool operator==(const RegistryValue&) const = default;
};

// The values of the menu entries for a program and a synchronised folder, in write order.
std::vector<RegistryValue> explorer_verb_values(const std::filesystem::path& program,
                                                const std::filesystem::path& folder);

// Sets one value of the current user's registry, making the keys above it as needed. The
// outcome is only for tests: the registration looks at none.
std::expected<void, std::string> write_hkcu_string(std::string_view key, std::string_view name,
                                                   std::string_view data);

// Reads one string value of the current user's registry; nothing when the key or value is
// missing or the value is longer than the 2,047 UTF-16 units the system's read would take.
std::optional<std::string> read_hkcu_string(std::string_view key, std::string_view name);

using SyncRootSource = std::function<std::expected<std::filesystem::path, std::string>()>;
using HkcuWriter = std::function<std::expected<void, std::string>(std::string_view key, std::string_view name,
                                                                  std::string_view data)>;

// Writes every value through `write`, a failed one not stopping the rest. Without a program
// path or a synchronised folder nothing is written, so the keys keep an earlier run's values.
// Reports nothing. Any thread; overlapping runs write the same values.
void register_explorer_verbs(const std::optional<std::filesystem::path>& program, const SyncRootSource& sync_root,
                             const HkcuWriter& write);
// The running program, through write_hkcu_string.
void register_explorer_verbs(const SyncRootSource& sync_root);

}  // namespace wl
