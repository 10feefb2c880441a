#include "localstore/store.h"

#include "base/atomic_file.h"
#include "base/passing_bytes.h"
#include "framework/log.h"
#include "localstore/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::localstore {
namespace {
std::atomic<CheckpointHook> g_hook{nullptr};

// A record that stays unparsable across runs (no save came between) is kept once.
bool already_kept(const std::filesystem::path& folder, std::string_view bytes) {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(folder, ec)) {
        if (!d.path().filename().native().starts_with("manifest.json.bad-")) continue;
        auto kept = read_whole_file(d.path());
        if (kept && *kept == bytes) return true;
    }
    return false;
}

// The record read while its bytes are given back, for a record file that no journal follows
// (a journal's replay needs the file's digest). Only a sound record is read so; for anything
// else the caller reads the file whole as before, and finds what was wrong with it then.
bool read_record_passing(const std::filesystem::path& root, Manifest& m, std::uint64_t& file_bytes) {
    if (path_exists_here(journal_path(root))) return false;
    auto fd = open_regular_file(manifest_path(root));
    if (!fd) return false;
    auto file = base::read_passing(fd->get());
    if (!file || file->size() == 0) return false;
    const PassedBytes passed = [&file](std::size_t offset) { file->pass(offset); };
    auto read = read_manifest(file->bytes(), &passed);
    // A journal begun meanwhile would be replayed against the bytes given back.
    if (!read || path_exists_here(journal_path(root))) return false;
    m = std::move(*read);
    file_bytes = file->size();
    return true;
}

// Something stands at a path of the record that cannot be read as a file: a folder, a pipe,
// a link to nowhere, a file without access. Left there it would fail every open and every
// save for good (a pipe would even hold the store lock in the journal's open), so it moves
// aside whole, with whatever it holds, and the store goes on without it.
std::expected<void, std::string> move_unreadable_aside(const std::filesystem::path& file, std::string_view why) {
    auto aside = move_aside(file);
    if (!aside) return std::unexpected(aside.error());
    sync_folder(file.parent_path());
    fw::log_line("unreadable " + file.string() + " (" + std::string(why) + ") moved aside as " + aside->string());
    return {};
}

void rebuild_rel_index(const LocalStore& s) {
    RelIndex& x = s.rels;
    x.counts.clear();
    x.counts.reserve(s.manifest.entries.size());
    for (const auto& [id, e] : s.manifest.entries) ++x.counts[path_key(s, e.rel)];
    x.entries = s.manifest.entries.size();
    ++x.generation;
    x.stale = false;
}
}  // namespace

bool same_path(const LocalStore& s, std::string_view a, std::string_view b) {
    return s.folds_case ? equal_ignoring_ascii_case(a, b) : a == b;
}

std::string path_key(const LocalStore& s, std::string_view rel) {
    std::string key(rel);
    if (s.folds_case)
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string lower_path_key(const LocalStore& s, std::string_view rel) {
    return s.folds_case ? unicode_lower(rel) : std::string(rel);
}

bool folder_folds_case(const std::filesystem::path& root) {
    // Asked of a folder that is there already, so that no probe file can be left behind. A
    // file system that keeps case apart finds no such name, or a folder of the user's.
    struct stat kept, upper;
    if (::lstat(store_folder(root).c_str(), &kept) != 0) return false;
    if (::lstat((root / ".WEFTLANE").c_str(), &upper) != 0) return false;
    return kept.st_dev == upper.st_dev && kept.st_ino == upper.st_ino;
}

std::size_t entries_at(const LocalStore& s, std::string_view rel) {
    // A record changed outside any scope shows at least in its count.
    if (s.rels.stale || s.rels.entries != s.manifest.entries.size()) rebuild_rel_index(s);
    auto it = s.rels.counts.find(path_key(s, rel));
    return it == s.rels.counts.end() ? 0 : it->second;
}

std::optional<std::uint64_t> rel_index_leave(LocalStore& s, const std::string& id) {
    RelIndex& x = s.rels;
    if (x.stale) return std::nullopt;
    auto e = s.manifest.entries.find(id);
    if (e != s.manifest.entries.end()) {
        auto it = x.counts.find(path_key(s, e->second.rel));
        if (it == x.counts.end() || x.entries == 0) {
            x.stale = true;
            return std::nullopt;
        }
        if (--it->second == 0) x.counts.erase(it);
        --x.entries;
    }
    return x.generation;
}

void rel_index_enter(LocalStore& s, const std::string& id, std::optional<std::uint64_t> left) noexcept {
    RelIndex& x = s.rels;
    if (x.stale) return;
    if (!left || *left != x.generation) {
        // Rebuilt while the entry was out: it may be counted already.
        x.stale = true;
        return;
    }
    auto e = s.manifest.entries.find(id);
    if (e == s.manifest.entries.end()) return;
    try {
        ++x.counts[path_key(s, e->second.rel)];
        ++x.entries;
    } catch (const std::bad_alloc&) {
        x.stale = true;  // called from a scope's end, which must not throw
    }
}

std::uint64_t watch_changes(LocalStore& s) {
    // Numbered across stores: a watch of a store that was closed never passes for one of the
    // store opened after it.
    static std::atomic<std::uint64_t> last{0};
    s.watch.number = ++last;
    s.watch.ids.clear();
    s.watch.everything = false;
    return s.watch.number;
}

void end_watch(LocalStore& s, std::uint64_t watch) {
    if (watch == 0 || s.watch.number != watch) return;
    s.watch.number = 0;
    s.watch.everything = false;
    std::unordered_set<std::string>().swap(s.watch.ids);
}

bool changed_since_watch(const LocalStore& s, std::uint64_t watch, const std::string& id) {
    if (watch == 0 || s.watch.number != watch) return true;
    return s.watch.everything || s.watch.ids.contains(id);
}

bool anything_changed_since_watch(const LocalStore& s, std::uint64_t watch) {
    if (watch == 0 || s.watch.number != watch) return true;
    return s.watch.everything || !s.watch.ids.empty();
}

void set_checkpoint_hook(CheckpointHook hook) { g_hook.store(hook); }

int checkpoint(std::string_view where) {
    if (auto h = g_hook.load()) return h(where);
    return 0;
}

std::filesystem::path store_folder(const std::filesystem::path& root) { return root / ".weftlane"; }
std::filesystem::path manifest_path(const std::filesystem::path& root) { return root / ".weftlane/manifest.json"; }

std::expected<LocalStore, std::string> open_store(std::filesystem::path root) {
    if (auto r = create_folders(store_folder(root)); !r) return std::unexpected(r.error());
    LocalStore s;
    s.root = std::move(root);
    s.visible_root = s.root;
    s.folds_case = folder_folds_case(s.root);
    std::uint64_t file_bytes = 0;
    if (read_record_passing(s.root, s.manifest, file_bytes)) {
        s.journal.record_bytes = file_bytes;
        s.journal.limit = s.manifest.limit;
        s.journal.layout = s.manifest.layout;
        return s;
    }
    const auto record = manifest_path(s.root);
    auto bytes = read_whole_file(record);
    std::optional<std::string> record_file;
    if (bytes) {
        record_file = std::move(*bytes);
    } else if (path_exists_here(record)) {
        // The store opens empty, as for a record that does not parse. What stood there is
        // kept whole beside it (a record only unreadable for now, a folder of the user's), so
        // the save that follows replaces nothing of it. When it cannot even be moved, the
        // open fails and is tried again at the next operation.
        if (auto moved = move_unreadable_aside(record, bytes.error()); !moved) return std::unexpected(moved.error());
    }
    if (record_file) {
        auto m = read_manifest(*record_file);
        if (m) {
            s.manifest = std::move(*m);
        } else if (!already_kept(store_folder(s.root), *record_file)) {
            // Kept aside before anything can overwrite it, so the user or support can recover it.
            auto aside = aside_name(record);
            if (!aside) return std::unexpected(aside.error());
            if (auto w = write_file(*aside, *record_file, true); !w) return std::unexpected(w.error());
            fw::log_line("unreadable record " + record.string() + " (" + m.error() + ") kept as " + aside->string());
        }
    }
    s.journal.record_bytes = record_file ? record_file->size() : 0;
    s.journal.limit = s.manifest.limit;
    s.journal.layout = s.manifest.layout;
    const Replay replay = replay_journal(s.root, record_file, s.manifest);
    const bool had_record_file = record_file.has_value();
    record_file.reset();
    if (replay.found == Replay::Found::unreadable) {
        // The record file alone is the record then: changes it lacks show as changes again.
        if (auto moved = move_unreadable_aside(journal_path(s.root), replay.error); !moved)
            return std::unexpected(moved.error());
        return s;
    }
    if (replay.found == Replay::Found::none) return s;
    if (replay.found == Replay::Found::stale) {
        // Folded already, or torn before it held a change: the record file has it all.
        if (had_record_file) {
            ::unlink(journal_path(s.root).c_str());
            return s;
        }
        // Or it was written for a record file that is gone since: the record is empty, and
        // the fold below puts a record file where other programs look for it.
    }
    if (replay.torn) fw::log_line("the record's journal ended in a torn line; the changes before it were kept");
    // The replayed changes go into the record file now, which also ends the torn line; a
    // journal found without a record file leaves one at once.
    s.untracked = true;
    if (auto f = fold_record(s); !f) fw::log_line("cannot fold the record's journal: " + f.error());
    return s;
}

std::expected<void, std::string> save_manifest(LocalStore& s) {
    if (s.untracked || s.changed.empty()) {
        // A save that names no changed entry cannot be journaled: it may follow any change.
        if (auto r = fold_record(s); !r) return r;
    } else {
        if (auto r = append_changes(s); !r) return r;
        if (fold_due(s)) {
            // The change is durable in the journal already; a failed fold is tried again later.
            if (auto f = fold_record(s); !f) fw::log_line("cannot fold the record's journal: " + f.error());
        }
    }
    (void)checkpoint("record:saved");
    return {};
}

std::expected<void, std::string> set_batch_flushes(LocalStore& s, bool on) {
    s.batch_flushes = on;
    if (on) return {};
    return flush_journal(s);
}

std::expected<void, std::string> flush_record(LocalStore& s) {
    if (!record_behind(s)) return {};
    auto folded = fold_record(s);
    if (folded) return folded;
    // The lines a batch left waiting reach the disk at least in the journal.
    if (auto r = flush_journal(s); !r) return r;
    return folded;
}

std::expected<Manifest, std::string> read_durable_record(const std::filesystem::path& root) {
    const auto record = manifest_path(root);
    std::optional<std::string> record_file;
    Manifest m;
    if (auto bytes = read_whole_file(record)) {
        auto parsed = read_manifest(*bytes);
        if (!parsed) return std::unexpected(parsed.error());
        m = std::move(*parsed);
        record_file = std::move(*bytes);
    } else if (path_exists_here(record)) {
        return std::unexpected(bytes.error());
    }
    (void)replay_journal(root, record_file, m);
    return m;
}

std::filesystem::path visible_path(const LocalStore& s, const std::filesystem::path& p) {
    if (s.root == s.visible_root) return p;
    auto at = p.begin();
    for (auto r = s.root.begin(); r != s.root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (at == p.end() || *at != *r) return p;
        ++at;
    }
    std::filesystem::path out = s.visible_root;
    for (; at != p.end(); ++at) out /= *at;
    return out;
}

std::expected<std::filesystem::path, std::string> abs_path(const std::filesystem::path& root, const Entry& e) {
    return checked_join(root, e.rel);
}

}  // namespace wl::localstore
