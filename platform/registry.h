#pragma once
// String values of the current user's settings tree, kept in one file. Key paths are
// "\"-separated and, like value names, compare without regard to letter case; the empty
// value name is the key's default value. Only strings are kept.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UserRegistry {
public:
    // Reads `folder`/registry.json; a missing file is an empty tree. An unreadable file is
    // reported once in the log and read as empty: its values are written again by their
    // owners at each start, and the next write replaces it.
    explicit UserRegistry(std::filesystem::path folder);

    // Sets one value, making the key (and the keys above it) as needed, and writes the file.
    // When the write fails, the error comes back and neither the file nor the tree changes.
    [[nodiscard]] std::expected<void, std::string> set_string(std::string_view key, std::string_view name,
                                                std::string_view data);
    std::optional<std::string> get_string(std::string_view key, std::string_view name) const;

    const std::filesystem::path& file() const { return file_; }

private:
    struct Value { std::string name, data; };
    struct Key { std::string path; std::map<std::string, Value> values; };  // by folded name

    [[nodiscard]] std::expected<void, std::string> save(const std::map<std::string, Key>& keys) const;

    std::filesystem::path file_;
    mutable std::mutex m_;
    std::map<std::string, Key> keys_;  // by folded path
};

// The file name inside the folder given to UserRegistry.
inline constexpr std::string_view kRegistryFileName = "registry.json";

}  // namespace platform
