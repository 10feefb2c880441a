/*
 * Offers store operations to callers that have the registry but no Local&. Results come back by
 * value in a std::expected, and [[nodiscard]] makes the compiler warn when one is dropped, which
 * matters most for the void calls, where the error is all there is to see. Some calls belong
 * together: a download target is chosen before a part file is placed, a watch is started before it
 * is asked about or ended, and batched flushes are switched on and later off.
 */
#pragma once
// The sync engine's accessors: each finds the store's managed state on the application and
// runs one store operation, which takes the store lock once and releases it before it
// returns. No lock is held between two calls, so the store may change in between.
#include "framework/state.h"
#include "localfiles/operations.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wl::localfiles {
// With the default null for seen, the status is asked for without a record of seen files.
[[nodiscard]] std::expected<std::optional<localstore::FileStatus>, std::string> local_entry_status(fw::StateRegistry& app, const std::string& id, const localstore::SeenFiles* seen = nullptr);
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> local_entry_path(fw::StateRegistry& app, const std::string& id);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> local_rename_in_folder(fw::StateRegistry& app, const std::string& id, const std::string& target_folder, const std::string& flow, const std::string& item);
// Takes no flow, unlike local_rename_in_folder; the two are otherwise called with the same
// arguments and return the same type.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> local_move_entry_file(fw::StateRegistry& app, const std::string& id, const std::string& target_folder, const std::string& item);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> local_entry_keys(fw::StateRegistry& app);
[[nodiscard]] std::expected<std::vector<localstore::EntryRow>, std::string> local_entry_rows(fw::StateRegistry& app);
// `wanted` runs under the store lock: it must not call an accessor.
[[nodiscard]] std::expected<std::vector<localstore::EntryRow>, std::string> local_entry_rows(fw::StateRegistry& app, const localstore::EntryFilter& wanted);
// Addressed by rel and not by an entry's id; both are plain strings, so the compiler does not
// catch a mix-up. An empty string is a successful result, distinct from an error.
[[nodiscard]] std::expected<std::string, std::string> local_read_rel_file(fw::StateRegistry& app, const std::string& rel);
[[nodiscard]] std::expected<std::string, std::string> local_keep_conflict_copy(fw::StateRegistry& app, const std::string& id, const std::string& who);
[[nodiscard]] std::expected<bool, std::string> local_entry_set_aside(fw::StateRegistry& app, const std::string& id);
// A download in three steps: the target chosen under the store lock, the content streamed
// into its part file (localstore::PartFile) without the lock, the part file placed under it.
[[nodiscard]] std::expected<localstore::DownloadTarget, std::string> local_choose_download_target(fw::StateRegistry& app, const localstore::Meta& meta, std::string_view unfiled);
// The last step for a single file: meta and target are those of the choosing step, and written
// stands for the finished part file.
[[nodiscard]] std::expected<std::string, std::string> local_place_download(fw::StateRegistry& app, const localstore::Meta& meta, const localstore::DownloadTarget& target, const localstore::WrittenPart& written);
// A group of part files finished with their group, placed with one flush (localstore::place_downloads).
[[nodiscard]] std::expected<std::vector<std::expected<std::string, std::string>>, std::string> local_place_downloads(fw::StateRegistry& app, std::span<const localstore::PlacedPart> parts);
// The journal's flushes by batches while a pass runs; ending the batch flushes what waits.
[[nodiscard]] std::expected<void, std::string> local_set_batch_flushes(fw::StateRegistry& app, bool on);
[[nodiscard]] std::expected<std::string, std::string> local_entry_flow(fw::StateRegistry& app, const std::string& id);
// local_scan(app) means a null seen and later = false. To set later, seen has to be given too, as
// in local_scan(app, nullptr, true). The changes come first in the pair, the scanned files second.
[[nodiscard]] std::expected<std::pair<std::vector<localstore::LocalChange>, std::vector<localstore::ScannedFile>>, std::string> local_scan(fw::StateRegistry& app, localstore::SeenFiles* seen = nullptr, bool later = false);
// A call of its own, so other users of the store can get in between the scan and this step.
[[nodiscard]] std::expected<void, std::string> local_finish_scan(fw::StateRegistry& app);
[[nodiscard]] std::expected<localstore::EntryRelPlace, std::string> local_entry_rel(fw::StateRegistry& app, const std::string& id);
[[nodiscard]] std::expected<localstore::EntryPlace, std::string> local_entry_place(fw::StateRegistry& app, const std::string& id);
[[nodiscard]] std::expected<std::pair<std::string, std::int64_t>, std::string> local_entry_rel_mtime(fw::StateRegistry& app, const std::string& id);
// Both numbers have the same type, so only their position in the pair tells them apart; swapping
// them compiles.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> local_used_bytes(fw::StateRegistry& app, const localstore::SeenFiles* seen = nullptr);
[[nodiscard]] std::expected<bool, std::string> local_rename_entry_file(fw::StateRegistry& app, const std::string& id, const std::string& name);
[[nodiscard]] std::expected<bool, std::string> local_entry_missing(fw::StateRegistry& app, const std::string& id);
// The returned number names the watch in the three calls below. If it is 7, then 7 is passed to
// local_changed_since_watch and local_anything_changed_since_watch as often as needed, and at last
// to local_end_watch. It is a plain integer with no destructor behind it, so an early return in
// the caller does not end the watch by itself.
[[nodiscard]] std::expected<std::uint64_t, std::string> local_watch_changes(fw::StateRegistry& app);
[[nodiscard]] std::expected<void, std::string> local_end_watch(fw::StateRegistry& app, std::uint64_t watch);
[[nodiscard]] std::expected<bool, std::string> local_changed_since_watch(fw::StateRegistry& app, std::uint64_t watch, const std::string& id);
[[nodiscard]] std::expected<bool, std::string> local_anything_changed_since_watch(fw::StateRegistry& app, std::uint64_t watch);
[[nodiscard]] std::expected<std::uint32_t, std::string> local_layout(fw::StateRegistry& app);
// A version of std::nullopt and one holding an empty string are different values, and both are
// passed on unchanged. org, flow and item are neighbouring strings whose order the compiler cannot
// check.
[[nodiscard]] std::expected<void, std::string> local_record_entry(fw::StateRegistry& app, const std::string& id, const std::string& rel, const std::optional<std::string>& version, const localstore::ReadStamp& read, const std::string& org, const std::string& flow, const std::string& item);
[[nodiscard]] std::expected<void, std::string> local_forget_entry(fw::StateRegistry& app, const std::string& id);
[[nodiscard]] std::expected<void, std::string> local_add_online_entry(fw::StateRegistry& app, const localstore::Meta& meta, std::uint64_t bytes, std::int64_t updated_at, std::string_view unfiled);
// The version comes before the sha; both are strings, so exchanged arguments would go unnoticed by
// the compiler.
[[nodiscard]] std::expected<void, std::string> local_update_entry_version(fw::StateRegistry& app, const std::string& id, const std::string& version, const std::string& sha);
[[nodiscard]] std::expected<void, std::string> local_set_layout(fw::StateRegistry& app);
[[nodiscard]] std::expected<void, std::string> local_flush_record(fw::StateRegistry& app);
[[nodiscard]] std::expected<void, std::string> local_refresh_places(fw::StateRegistry& app, const localstore::FileLookup& files, const localstore::PlaceResolver& resolve, const std::vector<std::string>& workspace_ids);
// workspace is a number given beside the list of ids, not an id itself.
[[nodiscard]] std::expected<void, std::string> local_relocate_entry(fw::StateRegistry& app, const std::string& id, const std::string& rel, const std::vector<std::string>& workspace_ids, std::size_t workspace, const std::string& flow, const std::string& item);
[[nodiscard]] std::expected<void, std::string> local_mark_synced(fw::StateRegistry& app, const std::string& id, const std::string& version);
[[nodiscard]] std::expected<void, std::string> local_mark_synced_hashed(fw::StateRegistry& app, const std::string& id, const std::string& version, const localstore::ReadStamp& read);
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_rel_path(fw::StateRegistry& app, const std::string& rel);
// Three outcomes have to be told apart: an error, a success without an identity, and a success
// with one. Dereferencing once gives the optional, twice the string.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> local_placeholder_identity(fw::StateRegistry& app, const std::string& rel);
[[nodiscard]] std::expected<bool, std::string> local_on_demand_active(fw::StateRegistry& app);

}  // namespace wl::localfiles
