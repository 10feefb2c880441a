/*
 * Gives the sync engine its store operations, each as one turn under the store lock. The lambdas
 * capture arguments by reference because with_store runs them before it returns. The lock is free
 * between two calls, so a sequence such as choosing a target and placing the download, or scanning
 * and finishing the scan, can have other operations in between. What must last from one call to
 * the next is kept in the store itself, as scan_left is, or handed back by the caller, as a
 * download target or a watch number is. Errors of the store and of with_store, such as "busy",
 * reach the caller in the same error text.
 */
#include "localfiles/operations.h"

#include "localstore/hash.h"
#include "localstore/put.h"
#include "localstore/record.h"
#include "localstore/rename.h"
#include "localstore/text.h"

#include <sys/stat.h>

namespace wl::localfiles {

using localstore::LocalStore;
template <class T>
using Result = std::expected<T, std::string>;

namespace {

// Does what the last scan left for later.
void finish_scan(LocalStore& s) {
    // Nothing left means nothing to do, so finishing twice, or without a scan before it, is
    // harmless.
    if (!s.scan_left) return;
    // The leftovers are taken out of the store before the work starts, so each set is used once.
    // If the removal throws, the set is gone but part_files_checked is still false, and the next
    // scan looks for part files again.
    const localstore::ScanLeftovers left = std::move(*s.scan_left);
    s.scan_left.reset();
    // The flag, not the list, decides: a scan that looked and found no part files has an empty
    // list, yet must still count as the check. A scan that did not look leaves part_files_checked
    // as it is.
    if (left.looked_for_part_files) {
        (void)localstore::remove_stale_part_files(s, left.part_files);
        // Set whatever the removal returned, so later scans of this open store no longer collect
        // part files.
        s.part_files_checked = true;
    }
    localstore::adopt_times(s, left.times);
}

}  // namespace

// Walks the folder, compares the result with the record, and leaves the follow-up work in
// scan_left. Without `later` that work is done before the lock is released; with it, the caller
// has to call with_store_finish_scan. The changes come first in the returned pair and the scanned
// files second.
Result<std::pair<std::vector<localstore::LocalChange>, std::vector<localstore::ScannedFile>>> with_store_scan(
    Local& l, localstore::SeenFiles* seen, bool later) {
    return l.with_store([seen, later](LocalStore& s)
                            -> Result<std::pair<std::vector<localstore::LocalChange>, std::vector<localstore::ScannedFile>>> {
        // The first scan of an opened store also removes the part files that downloads of an
        // earlier run left behind: nothing else removes one whose file is not fetched again.
        localstore::ScanLeftovers left;
        // Stays true for each scan until one is finished. With two `later` scans in a row and no
        // finish between them, both look for part files.
        left.looked_for_part_files = !s.part_files_checked;
        localstore::WalkFindings found;
        // Has to run before local_changes, which is given the findings that this walk fills in.
        auto files = localstore::scan_folder(s, &found, left.looked_for_part_files ? &left.part_files : nullptr);
        // Without `later` no list is handed over, so left.times stays empty and the finish below
        // is left with the part files alone.
        auto changes = localstore::local_changes(s, seen, &found, later ? &left.times : nullptr);
        // Replaces what an unfinished earlier scan left. Its part files are looked for again by
        // this scan, as the check was not yet marked done.
        s.scan_left = std::move(left);
        if (!later) finish_scan(s);
        return std::make_pair(std::move(changes), std::move(files));
    });
}

// Succeeds also when no scan left anything. It works from the lists the scan made, not from a new
// walk, so files may have changed since then.
Result<void> with_store_finish_scan(Local& l) {
    return l.with_store([](LocalStore& s) -> Result<void> {
        finish_scan(s);
        return {};
    });
}

// The first step of a download: the target given here goes back into with_store_place_download
// once the part is written. The lock is not held between the two, so a slow download does not keep
// other operations waiting.
Result<localstore::DownloadTarget> with_store_choose_download_target(Local& l, const localstore::Meta& meta,
                                                                     std::string_view unfiled) {
    return l.with_store([&](LocalStore& s) { return localstore::choose_download_target(s, meta, unfiled); });
}

Result<std::string> with_store_place_download(Local& l, const localstore::Meta& meta,
                                              const localstore::DownloadTarget& target,
                                              const localstore::WrittenPart& written) {
    return l.with_store([&](LocalStore& s) { return localstore::place_download(s, meta, target, written); });
}

// Results come at two levels. The outer one fails for the call as a whole, for example when the
// store is busy or cannot be opened; the inner ones hold the separate outcomes. A caller must
// check both, since an outer success can still carry inner errors.
Result<std::vector<std::expected<std::string, std::string>>> with_store_place_downloads(
    Local& l, std::span<const localstore::PlacedPart> parts) {
    return l.with_store([&](LocalStore& s) -> Result<std::vector<std::expected<std::string, std::string>>> {
        return localstore::place_downloads(s, parts);
    });
}

Result<void> with_store_set_batch_flushes(Local& l, bool on) {
    return l.with_store([&](LocalStore& s) { return localstore::set_batch_flushes(s, on); });
}

Result<std::optional<localstore::FileStatus>> with_store_entry_status(Local& l, const std::string& id,
                                                                      const localstore::SeenFiles* seen) {
    return l.with_store([&](LocalStore& s) -> Result<std::optional<localstore::FileStatus>> {
        return localstore::entry_status(s, id, seen);
    });
}

// Has three outcomes: an id without an entry gives an empty optional, an entry whose path cannot
// be built gives an error, and otherwise the path is returned without a check that the file
// exists. The path lies below the store's root, so it is for this process's own IO.
Result<std::optional<std::filesystem::path>> with_store_entry_path(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) -> Result<std::optional<std::filesystem::path>> {
        auto it = s.manifest.entries.find(id);
        if (it == s.manifest.entries.end()) return std::nullopt;
        auto p = localstore::abs_path(s.root, it->second);
        if (!p) return std::unexpected(p.error());
        return *p;
    });
}

Result<std::pair<std::string, std::int64_t>> with_store_entry_rel_mtime(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) -> Result<std::pair<std::string, std::int64_t>> {
        auto it = s.manifest.entries.find(id);
        // An unknown id is an error here, unlike in with_store_entry_path, because there is no rel
        // to return.
        if (it == s.manifest.entries.end()) return std::unexpected("unknown");
        std::int64_t secs = 0;
        // A path that cannot be built and a failed stat both leave the seconds at 0, and the rel
        // is still returned. A caller cannot tell either case from a file whose time really is 0.
        if (auto p = localstore::abs_path(s.root, it->second))
            if (auto st = localstore::file_stat(*p)) secs = st->mtime;
        return std::make_pair(it->second.rel, secs);
    });
}

Result<std::pair<std::uint64_t, std::uint64_t>> with_store_used_bytes(Local& l, const localstore::SeenFiles* seen) {
    return l.with_store([seen](LocalStore& s) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
        // The used bytes come first and the limit second; both are plain 64-bit numbers, so a swap
        // would still compile.
        return std::make_pair(localstore::used_bytes(s, seen), s.manifest.limit);
    });
}

Result<bool> with_store_entry_missing(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) -> Result<bool> {
        auto it = s.manifest.entries.find(id);
        // An id the record does not know is not reported as missing: only an entry can lack its
        // file.
        if (it == s.manifest.entries.end()) return false;
        auto p = localstore::abs_path(s.root, it->second);
        struct stat st;
        // A path that cannot be built counts as missing, and the test order keeps p from being
        // used in that case. Since stat follows links, a link to a file that is gone counts as
        // missing too, as does a stat that fails for another reason, such as a folder that may not
        // be searched.
        return !p || ::stat(p->c_str(), &st) != 0;
    });
}

// The number returned identifies the watch in the two questions below and in with_store_end_watch.
// Take it before the work that runs outside the lock, ask afterwards whether the record changed
// meanwhile, then end it.
Result<std::uint64_t> with_store_watch_changes(Local& l) {
    return l.with_store([](LocalStore& s) -> Result<std::uint64_t> { return localstore::watch_changes(s); });
}

Result<void> with_store_end_watch(Local& l, std::uint64_t watch) {
    return l.with_store([watch](LocalStore& s) -> Result<void> {
        localstore::end_watch(s, watch);
        return {};
    });
}

Result<bool> with_store_changed_since_watch(Local& l, std::uint64_t watch, const std::string& id) {
    return l.with_store(
        [&](LocalStore& s) -> Result<bool> { return localstore::changed_since_watch(s, watch, id); });
}

Result<bool> with_store_anything_changed_since_watch(Local& l, std::uint64_t watch) {
    return l.with_store(
        [watch](LocalStore& s) -> Result<bool> { return localstore::anything_changed_since_watch(s, watch); });
}

Result<SyncInfoParts> with_store_sync_info(Local& l) {
    return l.with_store([](LocalStore& s) -> Result<SyncInfoParts> {
        SyncInfoParts info;
        // Paths on this platform are plain bytes and need not be UTF-8, so this text is for
        // showing. Code that needs the folder itself takes the path from with_store_root.
        info.root = localstore::valid_utf8(s.visible_root.native());
        info.used = localstore::used_bytes(s);
        info.limit = s.manifest.limit;
        return info;
    });
}

Result<void> with_store_mark_synced(Local& l, const std::string& id, const std::string& version) {
    return l.with_store([&](LocalStore& s) { return localstore::mark_synced(s, id, version, ""); });
}

Result<void> with_store_mark_synced_hashed(Local& l, const std::string& id, const std::string& version,
                                           const localstore::ReadStamp& read) {
    return l.with_store([&](LocalStore& s) { return localstore::mark_synced_read(s, id, version, read); });
}

Result<void> with_store_record_entry(Local& l, const std::string& id, const std::string& rel,
                                     const std::optional<std::string>& version, const localstore::ReadStamp& read,
                                     const std::string& org, const std::string& flow, const std::string& item) {
    return l.with_store([&](LocalStore& s) {
        // An absent version and an empty one are passed on alike, so the record cannot tell them
        // apart.
        return localstore::record_entry(s, id, rel, version.value_or(""), read, org, flow, item);
    });
}

Result<void> with_store_update_entry_version(Local& l, const std::string& id, const std::string& version,
                                             const std::string& sha) {
    return l.with_store([&](LocalStore& s) { return localstore::update_entry_version(s, id, version, sha); });
}

Result<void> with_store_add_online_entry(Local& l, const localstore::Meta& meta, std::uint64_t bytes,
                                         std::int64_t updated_at, std::string_view unfiled) {
    return l.with_store(
        [&](LocalStore& s) { return localstore::add_online_entry(s, meta, bytes, updated_at, unfiled); });
}

Result<void> with_store_forget_entry(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) { return localstore::forget_entry(s, id); });
}

// The same fold that closing and the quiet timer use, but here the error goes to the caller
// instead of the log.
Result<void> with_store_flush_record(Local& l) {
    return l.with_store([](LocalStore& s) { return localstore::flush_record(s); });
}

// The file is read while the lock is held, so other store operations wait until the read ends.
Result<std::string> with_store_read_rel_file(Local& l, const std::string& rel) {
    return l.with_store([&](LocalStore& s) { return localstore::read_rel_file(s, rel); });
}

// The path is used after the lock is released, so the file may be renamed or removed before the
// caller opens it.
Result<std::filesystem::path> with_store_rel_path(Local& l, const std::string& rel) {
    return l.with_store([&](LocalStore& s) { return localstore::checked_join(s.root, rel); });
}

Result<std::optional<std::string>> with_store_entry_for_path(Local& l, const std::string& path) {
    return l.with_store(
        [&](LocalStore& s) -> Result<std::optional<std::string>> { return localstore::entry_for_path(s, path); });
}

// A list of its own that the caller can walk without the lock. An id in it may have lost its entry
// by the time it is used, so later calls must expect unknown ids.
Result<std::vector<std::string>> with_store_entry_keys(Local& l) {
    return l.with_store([](LocalStore& s) -> Result<std::vector<std::string>> { return localstore::entry_keys(s); });
}

Result<std::vector<localstore::EntryRow>> with_store_entry_rows(Local& l) {
    return l.with_store(
        [](LocalStore& s) -> Result<std::vector<localstore::EntryRow>> { return localstore::entry_rows(s); });
}

Result<std::vector<localstore::EntryRow>> with_store_entry_rows(Local& l, const localstore::EntryFilter& wanted) {
    return l.with_store(
        [&](LocalStore& s) -> Result<std::vector<localstore::EntryRow>> { return localstore::entry_rows(s, wanted); });
}

Result<bool> with_store_rename_entry_file(Local& l, const std::string& id, const std::string& name) {
    // The lambda names no return type here because the store function already returns an expected,
    // which with_store demands. Where a lambda does name one, that type turns a plain value into
    // an expected.
    return l.with_store([&](LocalStore& s) { return localstore::rename_entry_file(s, id, name); });
}

Result<std::optional<std::string>> with_store_rename_in_folder(Local& l, const std::string& id,
                                                               const std::string& target_folder,
                                                               const std::string& flow, const std::string& item) {
    return l.with_store([&](LocalStore& s) { return localstore::rename_in_folder(s, id, target_folder, flow, item); });
}

Result<std::optional<std::string>> with_store_move_entry_file(Local& l, const std::string& id,
                                                              const std::string& target_folder,
                                                              const std::string& item) {
    return l.with_store([&](LocalStore& s) { return localstore::move_entry_file(s, id, target_folder, item); });
}

Result<std::string> with_store_keep_conflict_copy(Local& l, const std::string& id, const std::string& who) {
    return l.with_store([&](LocalStore& s) { return localstore::keep_conflict_copy(s, id, who); });
}

Result<bool> with_store_entry_set_aside(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) -> Result<bool> { return localstore::set_aside_for_conflict(s, id); });
}

Result<std::string> with_store_entry_flow(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) -> Result<std::string> { return localstore::entry_flow(s, id); });
}

Result<localstore::EntryRelPlace> with_store_entry_rel(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) { return localstore::entry_rel(s, id); });
}

Result<localstore::EntryPlace> with_store_entry_place(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) { return localstore::entry_place(s, id); });
}

Result<void> with_store_relocate_entry(Local& l, const std::string& id, const std::string& rel,
                                       const std::vector<std::string>& workspace_ids, std::size_t workspace,
                                       const std::string& flow, const std::string& item) {
    return l.with_store([&](LocalStore& s) {
        // With two workspaces, index 1 gives the second id and index 2 an empty org. The
        // comparison comes before the access, so an index past the end never reads outside the
        // list.
        const std::string org = workspace < workspace_ids.size() ? workspace_ids[workspace] : std::string();
        return localstore::relocate_entry(s, id, rel, org, flow, item);
    });
}

Result<void> with_store_refresh_places(Local& l, const localstore::FileLookup& files,
                                       const localstore::PlaceResolver& resolve,
                                       const std::vector<std::string>& workspace_ids) {
    return l.with_store([&](LocalStore& s) -> Result<void> {
        // The refresh hands back no outcome, so an error from this call comes from with_store:
        // busy, a failed open, or an exception.
        localstore::refresh_places(s, files, resolve, workspace_ids);
        return {};
    });
}

Result<std::optional<std::string>> with_store_keep_path(Local& l, const std::string& path, localstore::Keep keep) {
    return l.with_store([&](LocalStore& s) { return localstore::keep_path(s, path, keep); });
}

Result<void> with_store_keep_flow(Local& l, const localstore::PlaceSelection& sel, localstore::Keep keep) {
    return l.with_store([&](LocalStore& s) -> Result<void> {
        // Unlike with_store_keep_path, which returns what the store function answers, this reports
        // no outcome of its own.
        localstore::keep_flow(s, sel, keep);
        return {};
    });
}

Result<std::optional<std::string>> with_store_placeholder_identity(Local& l, const std::string& rel) {
    return l.with_store(
        [&](LocalStore& s) -> Result<std::optional<std::string>> { return localstore::placeholder_identity(s, rel); });
}

// The paths in to_hydrate are for the caller to act on after the lock is released. When the call
// fails before the sweep runs, as with "busy", the list is left as it was.
Result<void> with_store_placeholder_sweep(Local& l, localstore::PlaceholderFiles& files,
                                          std::vector<std::filesystem::path>& to_hydrate) {
    return l.with_store([&](LocalStore& s) -> Result<void> {
        localstore::placeholder_sweep(s, files, to_hydrate);
        return {};
    });
}

Result<void> with_store_attach_hooks(Local& l, const HooksForRoot& make_hooks, localstore::PlaceholderFiles& files) {
    return l.with_store([&](LocalStore& s) -> Result<void> {
        // with_store has just brought s.root up to date, so the hooks are made for the place the
        // files are reached by now. make_hooks runs under the store lock and must not wait on the
        // store. It is also called before the attach begins, so if it throws, no hooks have been
        // attached.
        localstore::attach_hooks(s, make_hooks(s.root), files);
        return {};
    });
}

// Returns the store's own result, so a detach can fail and the caller has to check before treating
// files on demand as off.
Result<void> with_store_detach_hooks(Local& l, localstore::PlaceholderFiles& files) {
    return l.with_store([&](LocalStore& s) { return localstore::detach_hooks(s, files); });
}

}  // namespace wl::localfiles
