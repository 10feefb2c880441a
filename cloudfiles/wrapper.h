#pragma once
// The synchronised folder as a sync root, and its files as placeholders. Paths are absolute;
// a failure is the text of the system error of the call that failed.
#include "cloudfiles/types.h"
#include "platform/cloud_files.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wl::cloudfiles {

// "Weftlane!" + the user's security identifier + "!files".
std::string sync_root_id_for(std::string_view sid);

// Registers the folder (again: the earlier registration of the id is replaced) and returns
// the sync root id.
[[nodiscard]] std::expected<std::string, std::string> register_sync_root(const std::filesystem::path& folder,
                                                                         std::string_view display_name,
                                                                         std::string_view icon_resource,
                                                                         std::string_view version);
[[nodiscard]] std::expected<void, std::string> unregister_sync_root(std::string_view id);

// Connects this process as the folder's provider. While connected, a second call succeeds
// and changes nothing: the first handler keeps serving.
[[nodiscard]] std::expected<void, std::string> connect_sync_root(const std::filesystem::path& folder,
                                                                 FetchHandler handler);
void disconnect_sync_root();
// Whether this process is connected now.
bool sync_root_connected();

// The fetch-data callback that connect_sync_root installs; its context is the FetchHandler's
// heap cell (a FetchHandler*). Defined with the hydration requests (hydration.cpp).
void on_fetch_data(const platform::cf::CallbackInfo& info, const platform::cf::FetchDataParameters& params);

// One online-only file placeholder in the folder, in sync, with the identity bytes.
[[nodiscard]] std::expected<void, std::string> create_placeholder(const std::filesystem::path& folder,
                                                                  std::string_view file_name,
                                                                  std::string_view identity,
                                                                  std::int64_t size, std::int64_t mtime);
// Makes every level of `rel` ('/'-separated, empty components skipped) under the root an
// in-sync placeholder folder: new ones with on-demand population disabled, existing plain
// ones converted with it enabled. The root itself is never touched.
[[nodiscard]] std::expected<void, std::string> ensure_dirs(const std::filesystem::path& root, std::string_view rel);
// Marks a placeholder in sync (its identity stays), or converts a plain file into an
// in-sync placeholder with the identity.
[[nodiscard]] std::expected<void, std::string> mark_in_sync(const std::filesystem::path& path,
                                                            std::string_view identity);
// New size and modification time, marked in sync, emptied when `dehydrate`.
[[nodiscard]] std::expected<void, std::string> update_placeholder(const std::filesystem::path& path,
                                                                  std::int64_t size, std::int64_t mtime,
                                                                  bool dehydrate);
// Returns once the connected provider has filled the whole content.
[[nodiscard]] std::expected<void, std::string> hydrate_placeholder(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> dehydrate_placeholder(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> revert_placeholder(const std::filesystem::path& path);
// true: always keep on this device; false: free its space; none: no choice.
[[nodiscard]] std::expected<void, std::string> set_pin_state(const std::filesystem::path& path,
                                                             std::optional<bool> pinned);
// The identity as text (ill-formed UTF-8 repaired) when it is 1 to 484 bytes long.
std::optional<std::string> placeholder_identity(const std::filesystem::path& path);
// Never fails: all false for a path that cannot be read.
PlaceholderState placeholder_state(const std::filesystem::path& path);

// The state from the placeholder state flags and the file attributes.
PlaceholderState placeholder_state_from(std::uint32_t cf_state, std::uint32_t attributes);

}  // namespace wl::cloudfiles
