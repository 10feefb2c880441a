#pragma once
// Folders the client makes for the user's own files.
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Makes `folder` and every missing folder above it. A new account often has none of the
// user's base folders yet; each one made here gets mode 0700, as the base-directory rules
// ask, and folders that exist keep theirs.
[[nodiscard]] std::expected<void, std::string> create_user_folders(const std::filesystem::path& folder);

}  // namespace platform
