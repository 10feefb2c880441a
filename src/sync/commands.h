#pragma once
// What the sync commands of the pages do: read everything the sync page shows, and change
// the configuration (saved at once, then a kick: the next cycle shows the effect).
#include "framework/invoke.h"
#include "localfiles/commands.h"
#include "localfiles/local.h"
#include "localstore/manifest.h"
#include "sync/sync.h"

#include <expected>
#include <string>
#include <string_view>

namespace wl::sync {

// Every key the platform hands over begins with it.
inline constexpr std::string_view kSyncKeyPrefix = "wlk_";

// "NAME (Linux)" from COMPUTERNAME, else HOSTNAME; "Linux" without a name. The platform shows
// it in the list of the user's devices, so it names the system this client runs on.
std::string device_name();

// The reply of sync_info; the key itself is never in it, only whether there is one.
[[nodiscard]] std::expected<fw::Json, std::string> collect_sync_info(Sync& sync, localfiles::Local& local,
                                                                     bool background);
void set_sync_paused(Sync& sync, bool paused);
// "bad key" unless 4 to 200 bytes beginning with the prefix. Another user's key empties the
// keep choices, which were that person's.
[[nodiscard]] std::expected<void, std::string> set_sync_key(Sync& sync, const std::string& key,
                                                            const std::string& user_id);
// Opens a file of the sync folder: "bad path" for a path that could leave it, "not_here"
// for a file that is not there.
[[nodiscard]] std::expected<void, std::string> open_synced_file(Sync& sync, const std::string& rel,
                                                                localfiles::Opener& opener);
// Gives a place its own keep mode, which everything under it inherits again, and applies it
// to the place's files. "unknown" for an empty place key, before anything is saved.
[[nodiscard]] std::expected<void, std::string> set_flow_keep(Sync& sync, localfiles::Local& local,
                                                             const std::string& key, localstore::Keep keep);
[[nodiscard]] std::expected<void, std::string> open_sync_folder(localfiles::Local& local, localfiles::Opener& opener);

}  // namespace wl::sync
