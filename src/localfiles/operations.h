#pragma once
// The store operations that the folder sync engine reaches one call at a time: each runs
// one store function under the store lock (with_store), opening the store on first use.
#include "localfiles/local.h"
#include "localstore/changes.h"
#include "localstore/keep.h"
#include "localstore/meta.h"
#include "localstore/ondemand.h"
#include "localstore/places.h"
#include "localstore/put.h"
#include "localstore/read.h"
#include "localstore/record.h"
#include "localstore/scan.h"
#include "localstore/status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wl::localfiles {

struct SyncInfoParts {
    std::string root;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

// With `later`, the scan touches no file: the part files left behind that a first scan meets
// stay, and touched files' times are not yet recorded, until with_store_finish_scan.
std::expected<std::pair<std::vector<localstore::LocalChange>, std::vector<localstore::ScannedFile>>, std::string>
with_store_scan(Local& l, localstore::SeenFiles* seen = nullptr, bool later = false);
[[nodiscard]] std::expected<void, std::string> with_store_finish_scan(Local& l);

[[nodiscard]] std::expected<localstore::DownloadTarget, std::string> with_store_choose_download_target(
    Local& l, const localstore::Meta& meta, std::string_view unfiled);
[[nodiscard]] std::expected<std::vector<std::expected<std::string, std::string>>, std::string> with_store_place_downloads(
    Local& l, std::span<const localstore::PlacedPart> parts);
[[nodiscard]] std::expected<void, std::string> with_store_set_batch_flushes(Local& l, bool on);
[[nodiscard]] std::expected<std::string, std::string> with_store_place_download(Local& l, const localstore::Meta& meta,
                                                                                const localstore::DownloadTarget& target,
                                                                                const localstore::WrittenPart& written);

[[nodiscard]] std::expected<std::optional<localstore::FileStatus>, std::string> with_store_entry_status(Local& l, const std::string& id, const localstore::SeenFiles* seen = nullptr);
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> with_store_entry_path(Local& l,
                                                                                      const std::string& id);
// The rel and the file's seconds now (0 when it cannot be stat'ed); "unknown" for no entry.
[[nodiscard]] std::expected<std::pair<std::string, std::int64_t>, std::string> with_store_entry_rel_mtime(Local& l,
                                                                                           const std::string& id);
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> with_store_used_bytes(Local& l, const localstore::SeenFiles* seen = nullptr);
[[nodiscard]] std::expected<bool, std::string> with_store_entry_missing(Local& l, const std::string& id);
// A watch of the record's changes (localstore::watch_changes); a store not opened yet is
// opened for it.
[[nodiscard]] std::expected<std::uint64_t, std::string> with_store_watch_changes(Local& l);
[[nodiscard]] std::expected<void, std::string> with_store_end_watch(Local& l, std::uint64_t watch);
[[nodiscard]] std::expected<bool, std::string> with_store_changed_since_watch(Local& l, std::uint64_t watch,
                                                                             const std::string& id);
[[nodiscard]] std::expected<bool, std::string> with_store_anything_changed_since_watch(Local& l, std::uint64_t watch);
[[nodiscard]] std::expected<SyncInfoParts, std::string> with_store_sync_info(Local& l);

[[nodiscard]] std::expected<void, std::string> with_store_mark_synced(Local& l, const std::string& id, const std::string& version);
// Both record what the upload read (digest, size, time), not what the file holds now.
[[nodiscard]] std::expected<void, std::string> with_store_mark_synced_hashed(Local& l, const std::string& id,
                                                               const std::string& version,
                                                               const localstore::ReadStamp& read);
[[nodiscard]] std::expected<void, std::string> with_store_record_entry(Local& l, const std::string& id, const std::string& rel,
                                                         const std::optional<std::string>& version,
                                                         const localstore::ReadStamp& read, const std::string& org,
                                                         const std::string& flow, const std::string& item);
[[nodiscard]] std::expected<void, std::string> with_store_update_entry_version(Local& l, const std::string& id,
                                                                 const std::string& version, const std::string& sha);
// `updated_at` is the platform file's time already read as seconds (0 when unreadable).
[[nodiscard]] std::expected<void, std::string> with_store_add_online_entry(Local& l, const localstore::Meta& meta,
                                                             std::uint64_t bytes, std::int64_t updated_at,
                                                             std::string_view unfiled);
[[nodiscard]] std::expected<void, std::string> with_store_forget_entry(Local& l, const std::string& id);
// Folds the record's journal into `.weftlane/manifest.json`; the pass calls it when a phase ends.
[[nodiscard]] std::expected<void, std::string> with_store_flush_record(Local& l);

[[nodiscard]] std::expected<std::string, std::string> with_store_read_rel_file(Local& l, const std::string& rel);
// The absolute path of a file of the folder, through the checked join ("bad path"): for
// readers that stream the file outside the store lock. Paths from the store are the ones this
// process reaches the files by (the store's root), never for another program.
[[nodiscard]] std::expected<std::filesystem::path, std::string> with_store_rel_path(Local& l, const std::string& rel);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> with_store_entry_for_path(Local& l, const std::string& path);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> with_store_entry_keys(Local& l);
[[nodiscard]] std::expected<std::vector<localstore::EntryRow>, std::string> with_store_entry_rows(Local& l);
[[nodiscard]] std::expected<std::vector<localstore::EntryRow>, std::string> with_store_entry_rows(Local& l, const localstore::EntryFilter& wanted);

// Renames, moves and conflict copies.
[[nodiscard]] std::expected<bool, std::string> with_store_rename_entry_file(Local& l, const std::string& id,
                                                              const std::string& name);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> with_store_rename_in_folder(Local& l, const std::string& id,
                                                                                   const std::string& target_folder,
                                                                                   const std::string& flow,
                                                                                   const std::string& item);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> with_store_move_entry_file(Local& l, const std::string& id,
                                                                                  const std::string& target_folder,
                                                                                  const std::string& item);
[[nodiscard]] std::expected<std::string, std::string> with_store_keep_conflict_copy(Local& l, const std::string& id,
                                                                      const std::string& who);
// Whether the entry's file is a conflict copy's now, its place waiting for the platform's version.
[[nodiscard]] std::expected<bool, std::string> with_store_entry_set_aside(Local& l, const std::string& id);

// Places.
[[nodiscard]] std::expected<std::string, std::string> with_store_entry_flow(Local& l, const std::string& id);
[[nodiscard]] std::expected<localstore::EntryRelPlace, std::string> with_store_entry_rel(Local& l, const std::string& id);
[[nodiscard]] std::expected<localstore::EntryPlace, std::string> with_store_entry_place(Local& l, const std::string& id);
// The workspace at `workspace` in the list gives the org; an index outside the list
// records no workspace, which the next refresh of places fills in.
[[nodiscard]] std::expected<void, std::string> with_store_relocate_entry(Local& l, const std::string& id, const std::string& rel,
                                                           const std::vector<std::string>& workspace_ids,
                                                           std::size_t workspace, const std::string& flow,
                                                           const std::string& item);
[[nodiscard]] std::expected<void, std::string> with_store_refresh_places(Local& l, const localstore::FileLookup& files,
                                                           const localstore::PlaceResolver& resolve,
                                                           const std::vector<std::string>& workspace_ids);

// Keep modes.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> with_store_keep_path(Local& l, const std::string& path,
                                                                            localstore::Keep keep);
[[nodiscard]] std::expected<void, std::string> with_store_keep_flow(Local& l, const localstore::PlaceSelection& sel,
                                                      localstore::Keep keep);

// Files on demand.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> with_store_placeholder_identity(Local& l,
                                                                                       const std::string& rel);
[[nodiscard]] std::expected<void, std::string> with_store_placeholder_sweep(Local& l, localstore::PlaceholderFiles& files,
                                                              std::vector<std::filesystem::path>& to_hydrate);
// The hooks are made for the store's root as the attach finds it: the paths the store hands
// them lie below it.
using HooksForRoot = std::function<std::shared_ptr<localstore::OnDemandHooks>(const std::filesystem::path& root)>;
[[nodiscard]] std::expected<void, std::string> with_store_attach_hooks(Local& l, const HooksForRoot& make_hooks,
                                                         localstore::PlaceholderFiles& files);
[[nodiscard]] std::expected<void, std::string> with_store_detach_hooks(Local& l, localstore::PlaceholderFiles& files);

}  // namespace wl::localfiles
