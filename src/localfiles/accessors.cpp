/*
 * Gives code that holds only the application's state registry access to the store that the lf_
 * commands reach through a Local&. Every accessor takes one path: on_local looks up Local, then
 * runs a small lambda that hands the arguments to the matching with_store_ operation and returns
 * its result unchanged. A missing state and a failed operation come back through the same string
 * error, so a caller can tell them apart only by the text. Nothing is cached or retried here, and
 * the order of calls is left to the caller.
 */
#include "localfiles/accessors.h"

namespace wl::localfiles {
namespace {

// The application registers the store's state before the sync engine starts; an
// accessor called earlier answers with an error instead of failing on a missing state.
template <class F>
auto on_local(fw::StateRegistry& app, F&& op) -> decltype(op(std::declval<Local&>())) {
    // Looked up afresh on each call, so an accessor that failed before the state was registered
    // works once it is there. The handle stays in scope until op has returned, since op works on
    // the object behind it.
    auto local = app.state<Local>();
    // op is not run in this case. The text converts to the std::string error of whichever
    // std::expected op returns. The two returns have different types, so plain auto could not
    // deduce the result; the decltype in the signature settles it.
    if (!local) return std::unexpected("the store is not set up");
    return op(*local);
}

}  // namespace

// The answer has two layers: an outer error means that the lookup or the operation failed, while
// an empty optional is a successful call that has no status to give.
std::expected<std::optional<localstore::FileStatus>, std::string> local_entry_status(fw::StateRegistry& app, const std::string& id, const localstore::SeenFiles* seen) {
    // Capturing by reference is enough because on_local calls the lambda before it returns and
    // keeps no copy. A lambda stored for later would be left with dangling references to the
    // arguments.
    return on_local(app, [&](Local& l) { return with_store_entry_status(l, id, seen); });
}

std::expected<std::optional<std::filesystem::path>, std::string> local_entry_path(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_path(l, id); });
}

// target_folder, flow and item are all strings, so a swapped pair still compiles; their order has
// to match in the header, here and in the operation.
std::expected<std::optional<std::string>, std::string> local_rename_in_folder(fw::StateRegistry& app, const std::string& id, const std::string& target_folder, const std::string& flow, const std::string& item) {
    return on_local(app, [&](Local& l) { return with_store_rename_in_folder(l, id, target_folder, flow, item); });
}

std::expected<std::optional<std::string>, std::string> local_move_entry_file(fw::StateRegistry& app, const std::string& id, const std::string& target_folder, const std::string& item) {
    return on_local(app, [&](Local& l) { return with_store_move_entry_file(l, id, target_folder, item); });
}

std::expected<std::vector<std::string>, std::string> local_entry_keys(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_entry_keys(l); });
}

std::expected<std::vector<localstore::EntryRow>, std::string> local_entry_rows(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_entry_rows(l); });
}

// The extra argument alone selects the filtering operation of the same name. wanted is passed on
// by reference, so this layer makes no copy of it.
std::expected<std::vector<localstore::EntryRow>, std::string> local_entry_rows(fw::StateRegistry& app, const localstore::EntryFilter& wanted) {
    return on_local(app, [&](Local& l) { return with_store_entry_rows(l, wanted); });
}

std::expected<std::string, std::string> local_read_rel_file(fw::StateRegistry& app, const std::string& rel) {
    return on_local(app, [&](Local& l) { return with_store_read_rel_file(l, rel); });
}

std::expected<std::string, std::string> local_keep_conflict_copy(fw::StateRegistry& app, const std::string& id, const std::string& who) {
    return on_local(app, [&](Local& l) { return with_store_keep_conflict_copy(l, id, who); });
}

// The bool sits inside the expected, and testing the result itself only tells whether the call
// succeeded. For an answer of false, `if (r)` is still taken; `*r` holds the answer.
std::expected<bool, std::string> local_entry_set_aside(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_set_aside(l, id); });
}

// There is no default for unfiled here, whereas lf_put falls back to "Not in a flow" when its
// request brings no usable label. The view does not own its text, which has to stay alive during
// the call.
std::expected<localstore::DownloadTarget, std::string> local_choose_download_target(fw::StateRegistry& app, const localstore::Meta& meta, std::string_view unfiled) {
    return on_local(app, [&](Local& l) { return with_store_choose_download_target(l, meta, unfiled); });
}

// The store lock was free while the content was streamed, so the store may no longer be as it was
// when target was chosen.
std::expected<std::string, std::string> local_place_download(fw::StateRegistry& app, const localstore::Meta& meta, const localstore::DownloadTarget& target, const localstore::WrittenPart& written) {
    return on_local(app, [&](Local& l) { return with_store_place_download(l, meta, target, written); });
}

// The outer error covers the call as a whole, for example a store that is not set up. After an
// outer success each element still has to be checked, as it carries a string or an error of its
// own.
std::expected<std::vector<std::expected<std::string, std::string>>, std::string> local_place_downloads(fw::StateRegistry& app, std::span<const localstore::PlacedPart> parts) {
    return on_local(app, [&](Local& l) { return with_store_place_downloads(l, parts); });
}

// The call with false does work too, since it flushes what waits, so its result matters as much as
// that of the call with true.
std::expected<void, std::string> local_set_batch_flushes(fw::StateRegistry& app, bool on) {
    return on_local(app, [&](Local& l) { return with_store_set_batch_flushes(l, on); });
}

std::expected<std::string, std::string> local_entry_flow(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_flow(l, id); });
}

// seen is not const here, unlike in local_entry_status and local_used_bytes: the scan may write to
// the object, which stays the caller's.
std::expected<std::pair<std::vector<localstore::LocalChange>, std::vector<localstore::ScannedFile>>, std::string> local_scan(fw::StateRegistry& app, localstore::SeenFiles* seen, bool later) {
    return on_local(app, [&](Local& l) { return with_store_scan(l, seen, later); });
}

std::expected<void, std::string> local_finish_scan(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_finish_scan(l); });
}

std::expected<localstore::EntryRelPlace, std::string> local_entry_rel(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_rel(l, id); });
}

std::expected<localstore::EntryPlace, std::string> local_entry_place(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_place(l, id); });
}

// Both values come from one store operation. Fetching them through two accessors would let the
// store change in between and could pair a place with a time that does not belong to it.
std::expected<std::pair<std::string, std::int64_t>, std::string> local_entry_rel_mtime(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_rel_mtime(l, id); });
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> local_used_bytes(fw::StateRegistry& app, const localstore::SeenFiles* seen) {
    return on_local(app, [&](Local& l) { return with_store_used_bytes(l, seen); });
}

std::expected<bool, std::string> local_rename_entry_file(fw::StateRegistry& app, const std::string& id, const std::string& name) {
    return on_local(app, [&](Local& l) { return with_store_rename_entry_file(l, id, name); });
}

std::expected<bool, std::string> local_entry_missing(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_entry_missing(l, id); });
}

std::expected<std::uint64_t, std::string> local_watch_changes(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_watch_changes(l); });
}

std::expected<void, std::string> local_end_watch(fw::StateRegistry& app, std::uint64_t watch) {
    return on_local(app, [&](Local& l) { return with_store_end_watch(l, watch); });
}

// watch is the number that local_watch_changes returned; it is passed on as it is, with no check
// on this layer.
std::expected<bool, std::string> local_changed_since_watch(fw::StateRegistry& app, std::uint64_t watch, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_changed_since_watch(l, watch, id); });
}

std::expected<bool, std::string> local_anything_changed_since_watch(fw::StateRegistry& app, std::uint64_t watch) {
    return on_local(app, [&](Local& l) { return with_store_anything_changed_since_watch(l, watch); });
}

std::expected<std::uint32_t, std::string> local_layout(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_layout(l); });
}

std::expected<void, std::string> local_record_entry(fw::StateRegistry& app, const std::string& id, const std::string& rel, const std::optional<std::string>& version, const localstore::ReadStamp& read, const std::string& org, const std::string& flow, const std::string& item) {
    return on_local(app, [&](Local& l) { return with_store_record_entry(l, id, rel, version, read, org, flow, item); });
}

std::expected<void, std::string> local_forget_entry(fw::StateRegistry& app, const std::string& id) {
    return on_local(app, [&](Local& l) { return with_store_forget_entry(l, id); });
}

std::expected<void, std::string> local_add_online_entry(fw::StateRegistry& app, const localstore::Meta& meta, std::uint64_t bytes, std::int64_t updated_at, std::string_view unfiled) {
    return on_local(app, [&](Local& l) { return with_store_add_online_entry(l, meta, bytes, updated_at, unfiled); });
}

std::expected<void, std::string> local_update_entry_version(fw::StateRegistry& app, const std::string& id, const std::string& version, const std::string& sha) {
    return on_local(app, [&](Local& l) { return with_store_update_entry_version(l, id, version, sha); });
}

// Takes no number, although local_layout returns one: the value to be stored is settled below this
// layer, not by the caller.
std::expected<void, std::string> local_set_layout(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_set_layout(l); });
}

std::expected<void, std::string> local_flush_record(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_flush_record(l); });
}

std::expected<void, std::string> local_refresh_places(fw::StateRegistry& app, const localstore::FileLookup& files, const localstore::PlaceResolver& resolve, const std::vector<std::string>& workspace_ids) {
    return on_local(app, [&](Local& l) { return with_store_refresh_places(l, files, resolve, workspace_ids); });
}

std::expected<void, std::string> local_relocate_entry(fw::StateRegistry& app, const std::string& id, const std::string& rel, const std::vector<std::string>& workspace_ids, std::size_t workspace, const std::string& flow, const std::string& item) {
    return on_local(app, [&](Local& l) { return with_store_relocate_entry(l, id, rel, workspace_ids, workspace, flow, item); });
}

std::expected<void, std::string> local_mark_synced(fw::StateRegistry& app, const std::string& id, const std::string& version) {
    return on_local(app, [&](Local& l) { return with_store_mark_synced(l, id, version); });
}

// Differs from local_mark_synced in that the caller also hands over the ReadStamp of its own read.
std::expected<void, std::string> local_mark_synced_hashed(fw::StateRegistry& app, const std::string& id, const std::string& version, const localstore::ReadStamp& read) {
    return on_local(app, [&](Local& l) { return with_store_mark_synced_hashed(l, id, version, read); });
}

std::expected<std::filesystem::path, std::string> local_rel_path(fw::StateRegistry& app, const std::string& rel) {
    return on_local(app, [&](Local& l) { return with_store_rel_path(l, rel); });
}

std::expected<std::optional<std::string>, std::string> local_placeholder_identity(fw::StateRegistry& app, const std::string& rel) {
    return on_local(app, [&](Local& l) { return with_store_placeholder_identity(l, rel); });
}

std::expected<bool, std::string> local_on_demand_active(fw::StateRegistry& app) {
    return on_local(app, [&](Local& l) { return with_store_on_demand_active(l); });
}

}  // namespace wl::localfiles
