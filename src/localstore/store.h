#pragma once
// The open store: the synchronised folder, its record in memory and the on-demand hooks
// lent to it while files on demand runs. Every function here runs with the store lock held.
#include "localstore/fsutil.h"
#include "localstore/journal.h"
#include "localstore/manifest.h"

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wl::localstore {

// The placeholder operations that on-demand files lends to the open store, in the order of
// its table. None of them calls back into the store, but fill, which waits on a download
// that does.
class OnDemandHooks {
public:
    virtual ~OnDemandHooks() = default;
    virtual bool is_online_only(const std::filesystem::path& file) = 0;
    // Fills an online-only placeholder from the platform; returns once all of its content is
    // there. The one hook that is called without the store lock, and must be: the download
    // asks the store which file the placeholder's identity names.
    [[nodiscard]] virtual std::expected<void, std::string> fill(const std::filesystem::path& file) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> free_up_space(const std::filesystem::path& file) = 0;
    virtual std::optional<std::string> placeholder_identity(const std::filesystem::path& file) = 0;
    virtual void mark_local(const std::filesystem::path& file, std::string_view identity, bool pinned) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> create_placeholder_at(const std::filesystem::path& root,
                                                                   std::string_view rel,
                                                                   std::string_view identity,
                                                                   std::uint64_t size, std::int64_t mtime) = 0;
};

// How many entries hold each path, in the form `path_key` gives it: whether a path
// is taken by an entry is asked for every download, and walking the whole record each time
// made a first sync quadratic. Kept current by the change scopes of single entries; a scope
// that may change any entry marks it stale and the next question rebuilds it.
struct RelIndex {
    std::unordered_map<std::string, std::size_t> counts;
    std::size_t entries = 0;  // how many entries it holds, against the record's own count
    std::uint64_t generation = 0;  // grows at each rebuild
    bool stale = true;
};

// The entries changed since a watch began: a phase that judged every entry in one look under
// the lock learns later which judgements may no longer hold, without asking about each entry
// again. One watch runs at a time; starting another ends the one before.
struct ChangeWatch {
    std::uint64_t number = 0;  // of the running watch; 0: none runs
    std::unordered_set<std::string> ids;
    bool everything = false;  // a change that named no entry came
};

// A part file a walk of the folder met: its path as the scan lists paths, and on the disk.
struct MetPartFile {
    std::string rel;
    std::string path;
};

// A touched file's new time, which a scan found to describe the recorded content still, with
// what the entry recorded when the file was looked at.
struct AdoptedTime {
    std::string id;
    std::uint64_t size = 0;  // as recorded
    std::int64_t mtime = 0;  // as recorded
    std::string sha;         // as recorded
    FileStat now;
};

// What a scan made before the pass knows whose folder it is leaves for later, since such a
// scan touches no file: the part files earlier runs left behind, the times of touched files.
struct ScanLeftovers {
    bool looked_for_part_files = false;
    std::vector<MetPartFile> part_files;
    std::vector<AdoptedTime> times;
};

struct LocalStore {
    // Where this process reaches the folder's files: the folder itself or, while files on
    // demand has its filter mounted over the folder, the real files beneath the filter. Every
    // file operation of the store goes through it.
    std::filesystem::path root;
    // The folder as every other program sees it: what is shown or handed to another program,
    // and what paths that come from outside are taken against.
    std::filesystem::path visible_root;
    Manifest manifest;
    std::shared_ptr<OnDemandHooks> hooks;
    // Set while an operation has begun changing the record and not yet finished: a fault
    // then leaves the record half-changed, which is the one case that breaks the lock.
    bool changing = false;
    // What changed since the record files last took it: the ids of entries set, added or
    // removed, which the next save journals, and `untracked` for a change that named no
    // entry, after which the next save writes the whole record.
    std::set<std::string> changed;
    bool untracked = false;
    JournalState journal;
    // Whether the folder's file system takes names that differ only in case for one name, as
    // the folder told when the store opened. Only there are paths matched in any case: on a
    // folder that keeps case apart, "Notes.txt" beside a recorded "notes.txt" is another
    // file, and a file renamed only in case has moved.
    bool folds_case = false;
    // Asked through a const store, rebuilt on demand.
    mutable RelIndex rels;
    // Whether the part files that earlier runs left behind were looked for since the open.
    bool part_files_checked = false;
    // What a scan that touches no file left for later (with_store_scan's `later`).
    std::optional<ScanLeftovers> scan_left;
    // While set (a sync pass runs), saves flush the journal by batches (journal_batching).
    bool batch_flushes = false;
    ChangeWatch watch;
};

// Whether two paths name one file as the store tells whether a path is taken: where the
// folder's file system folds case, with the ASCII letters compared without regard to case,
// elsewhere byte for byte.
bool same_path(const LocalStore& s, std::string_view a, std::string_view b);
// The form of a path under that rule, for keys: `same_path` holds when the keys are equal.
std::string path_key(const LocalStore& s, std::string_view rel);
// The form in which the scan and a folder's lookup compare paths: the full Unicode lower
// case where the folder's file system folds case, the path as it is elsewhere.
std::string lower_path_key(const LocalStore& s, std::string_view rel);

// Whether the file system of a store's folder folds case: its store folder, looked up under
// its name in upper case, is found as the same folder. Creates nothing.
bool folder_folds_case(const std::filesystem::path& root);

// The number of entries whose path is `rel` by `same_path`.
std::size_t entries_at(const LocalStore& s, std::string_view rel);
// Takes an entry's path out of the index before the entry changes and puts it back after;
// the generation `leave` returns tells `enter` whether the index was rebuilt in between.
std::optional<std::uint64_t> rel_index_leave(LocalStore& s, const std::string& id);
void rel_index_enter(LocalStore& s, const std::string& id, std::optional<std::uint64_t> left) noexcept;

// Notes that the entry of `id` is being set, added or removed: the next save journals it.
inline void note_changed(LocalStore& s, const std::string& id) {
    s.changed.insert(id);
    if (s.watch.number != 0) s.watch.ids.insert(id);
}
// Notes a change that may touch any entry: the next save writes the whole record.
inline void note_untracked(LocalStore& s) {
    s.untracked = true;
    if (s.watch.number != 0) s.watch.everything = true;
}

// Starts a watch of the record's changes and gives its number, never 0.
std::uint64_t watch_changes(LocalStore& s);
// Ends the watch of that number, if it still runs.
void end_watch(LocalStore& s, std::uint64_t watch);
// Whether the entry of `id` may have changed since the watch of that number began: true
// also when that watch no longer runs (another began, or the store was opened again), since
// nothing is known of what happened meanwhile.
bool changed_since_watch(const LocalStore& s, std::uint64_t watch, const std::string& id);
// Whether any entry may have changed since then, on the same terms.
bool anything_changed_since_watch(const LocalStore& s, std::uint64_t watch);

// Marks the store as mid-change for the scope's life; a scope left by an exception keeps
// the mark, so the caller's lock learns that the record can no longer be trusted. The
// scope also says what changes: one entry, entries noted one by one, or (saying nothing)
// anything in the record.
class ChangeScope {
public:
    struct Noted {};
    ChangeScope(LocalStore& s, Noted) : s_(s), uncaught_(std::uncaught_exceptions()) {
        s_.changing = true;
        s_.rels.stale = true;
    }
    ChangeScope(LocalStore& s, const std::string& id) : s_(s), uncaught_(std::uncaught_exceptions()), one_(true), id_(id) {
        s_.changing = true;
        note_changed(s, id);
        left_ = rel_index_leave(s, id);
    }
    explicit ChangeScope(LocalStore& s) : ChangeScope(s, Noted{}) { note_untracked(s); }
    ~ChangeScope() {
        if (std::uncaught_exceptions() != uncaught_) {
            s_.rels.stale = true;
            return;
        }
        s_.changing = false;
        if (one_) rel_index_enter(s_, id_, left_);
    }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

private:
    LocalStore& s_;
    int uncaught_;
    bool one_ = false;
    std::string id_;  // a copy: the caller's may be the key of the entry it erases
    std::optional<std::uint64_t> left_;
};

std::filesystem::path store_folder(const std::filesystem::path& root);
std::filesystem::path manifest_path(const std::filesystem::path& root);

// Opens the store at a folder, creating the folder and its store folder. A missing record
// gives the empty one; a record that does not parse is copied aside first, then replaced by
// the empty one. A record or journal that is there but cannot be read (a folder, a pipe, no
// access) is moved aside as `<name>.bad-<seconds>` and the store opens without it; only
// when that move fails does the open fail (it is tried again at the next operation). A
// journal left by a crash is replayed and folded into the record file.
[[nodiscard]] std::expected<LocalStore, std::string> open_store(std::filesystem::path root);

// Makes the record's noted changes durable before it returns (while flushes are batched:
// written before it returns, flushed with their batch): appended to the journal,
// or, when the change named no entry, the whole record written through a temporary file
// that is flushed before it is renamed over the record. A crash leaves the old record or
// the new one, whole. While the record is small, or once the journal has grown old or
// large, the journal is folded as well.
[[nodiscard]] std::expected<void, std::string> save_manifest(LocalStore& s);

// Starts or ends the batching of the journal's flushes; ending it flushes what waits.
[[nodiscard]] std::expected<void, std::string> set_batch_flushes(LocalStore& s, bool on);

// Folds the journal and any unsaved change into the record file; nothing when there is none.
[[nodiscard]] std::expected<void, std::string> flush_record(LocalStore& s);

// Whether the record file lags behind the record: changes wait in the journal, or a save
// failed. flush_record then has work to do.
inline bool record_behind(const LocalStore& s) { return s.untracked || !s.changed.empty() || s.journal.bytes > 0; }

// The record as a store opened now would find it (record file and journal), without
// writing anything; a record file that does not parse gives its error.
[[nodiscard]] std::expected<Manifest, std::string> read_durable_record(const std::filesystem::path& root);

// The path by which other programs know a path below the store's root: the same path below
// the visible root. Any other path as it is.
std::filesystem::path visible_path(const LocalStore& s, const std::filesystem::path& p);

// The absolute path of an entry's file, through the checked join ("bad path").
[[nodiscard]] std::expected<std::filesystem::path, std::string> abs_path(const std::filesystem::path& root, const Entry& e);

// Tests stop a process at named points of an operation (between writing and renaming a
// part file or the temporary record) to check what a crash there leaves behind, or make
// the step fail: a hook that returns an error number makes the step fail with it.
using CheckpointHook = int (*)(std::string_view where);
void set_checkpoint_hook(CheckpointHook hook);
int checkpoint(std::string_view where);

}  // namespace wl::localstore
