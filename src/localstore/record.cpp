#include "localstore/record.h"

#include "localstore/changes.h"
#include "localstore/hash.h"
#include "localstore/put.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::localstore {
namespace {

// Size and time to record for a file said to hold content with this digest. They are
// adopted only when the file, hashed now, still holds that content and did not move under
// the hash; otherwise an edit made while an upload or a page's read was under way would
// be hidden behind a fresh time. No digest to check against (or a placeholder without
// content) leaves nothing to verify.
FileStat stat_to_record(const LocalStore& s, const std::filesystem::path& p, std::string_view rel,
                        const FileStat& st, const std::string& sha) {
    if (sha.empty() || is_online_only(s, rel)) return st;
    auto h = sha256_file(p);
    if (h && *h == sha && file_stat(p) == st) return st;
    return FileStat{st.size, unverified_mtime};
}

// The same for the file of entry `e` as it is now; nothing when it is gone.
std::optional<FileStat> current_stat_to_record(const LocalStore& s, const Entry& e, const std::string& sha) {
    auto p = abs_path(s.root, e);
    if (!p) return std::nullopt;
    auto st = file_stat(*p);
    if (!st) return std::nullopt;
    return stat_to_record(s, *p, e.rel, *st, sha);
}

// Size and time to record for a file an upload read. The time is the one taken while the
// bytes were read, and only while the file still has it to the nanosecond: a file saved
// since (even within the same second, at the same size) is recorded with no file's time,
// so the next change test hashes it and finds the edit. Nothing is read here, so the store
// lock is never held for the length of a hash.
std::optional<FileStat> stamp_to_record(const std::filesystem::path& p, const ReadStamp& read) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    const std::int64_t now_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (static_cast<std::uint64_t>(st.st_size) == read.size && now_ns == read.mtime_ns && st.st_mtim.tv_sec >= 0)
        return FileStat{read.size, static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    return FileStat{read.size, unverified_mtime};
}

// Records that entry `e` holds `version` with digest `sha`. A file that is gone by now has no
// size or time to record: the entry then stands for the platform's copy alone.
std::expected<void, std::string> record_synced(LocalStore& s, Entry& e, const std::optional<FileStat>& rec,
                                               const std::string& version, const std::string& sha) {
    {
        ChangeScope change(s, e.id);
        if (rec) {
            e.size = rec->size;
            e.mtime = rec->mtime;
        } else {
            e.keep = Keep::online;
        }
        e.version = version;
        e.sha = sha;
    }
    return save_manifest(s);
}

}  // namespace

std::expected<void, std::string> mark_synced_read(LocalStore& s, const std::string& id, const std::string& version,
                                                  const ReadStamp& read) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    Entry& e = it->second;
    auto p = abs_path(s.root, e);
    std::optional<FileStat> rec;
    if (p) rec = stamp_to_record(*p, read);
    return record_synced(s, e, rec, version, read.sha);
}

std::expected<void, std::string> mark_synced(LocalStore& s, const std::string& id, const std::string& version,
                                             const std::string& sha) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    Entry& e = it->second;
    return record_synced(s, e, current_stat_to_record(s, e, sha), version, sha);
}

std::expected<void, std::string> record_entry(LocalStore& s, const std::string& id, const std::string& rel,
                                              const std::string& version, const ReadStamp& read,
                                              const std::string& org, const std::string& flow,
                                              const std::string& item) {
    auto p = checked_join(s.root, rel);
    if (!p) return std::unexpected(p.error());
    if (s.hooks) s.hooks->mark_local(*p, id, false);
    auto rec = stamp_to_record(*p, read);
    if (!rec) return std::unexpected("gone");
    Entry e{id, rel, version, read.sha, rec->size, rec->mtime, Keep::opened, org, flow, item};
    {
        ChangeScope change(s, id);
        s.manifest.entries.insert_or_assign(id, std::move(e));
    }
    return save_manifest(s);
}

std::expected<void, std::string> update_entry_version(LocalStore& s, const std::string& id,
                                                      const std::string& version, const std::string& sha) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    Entry& e = it->second;
    const FileStat rec = current_stat_to_record(s, e, sha).value_or(FileStat{});
    {
        ChangeScope change(s, id);
        e.version = version;
        e.sha = sha;
        e.size = rec.size;
        e.mtime = rec.mtime;
    }
    return save_manifest(s);
}

std::expected<void, std::string> add_online_entry(LocalStore& s, const Meta& meta, std::uint64_t size,
                                                  std::int64_t mtime, std::string_view unfiled) {
    if (!s.hooks) return std::unexpected("off");
    const std::string rel = choose_local_path(s, meta, unfiled);
    auto p = checked_join(s.root, rel);
    if (!p) return std::unexpected(p.error());
    if (!file_stat(*p).has_value() && !path_exists_here(*p)) {
        if (auto r = s.hooks->create_placeholder_at(s.root, rel, meta.id, size, mtime); !r)
            return std::unexpected(r.error());
    }
    if (auto st = file_stat(*p)) {
        size = st->size;
        mtime = st->mtime;
    }
    Entry e{meta.id, rel, meta.version, meta.sha, size, mtime, Keep::online, meta.org, meta.flow_id, meta.item_id};
    {
        ChangeScope change(s, meta.id);
        s.manifest.entries.insert_or_assign(meta.id, std::move(e));
    }
    return save_manifest(s);
}

bool mark_opened_unsaved(LocalStore& s, const std::string& id, bool written_here) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return false;
    Entry& e = it->second;
    auto p = abs_path(s.root, e);
    if (!p) return false;
    auto st = file_stat(*p);
    if (!st) return false;
    // The user's content is left to the change test, which reads it: an online entry may have
    // no digest, and with none stat_to_record would take any content for the recorded one.
    const FileStat rec =
        written_here ? FileStat{st->size, unverified_mtime} : stat_to_record(s, *p, e.rel, *st, e.sha);
    {
        ChangeScope change(s, id);
        if (e.keep == Keep::online) e.keep = Keep::opened;
        e.size = rec.size;
        e.mtime = rec.mtime;
    }
    return true;
}

void mark_opened(LocalStore& s, const std::string& id) {
    // Not saved: the change stays in memory and the next save writes it.
    if (mark_opened_unsaved(s, id)) (void)save_manifest(s);
}

std::expected<void, std::string> forget_entry(LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    // A file that may hold edits (or the user's own file where an online entry was) stays;
    // only the entry goes, and the next scan offers the file as a new one.
    if (!is_changed_before_loss(s, it->second) && !online_path_holds_other_file(s, it->second)) {
        auto p = abs_path(s.root, it->second);
        if (p && path_exists_here(*p) && ::unlink(p->c_str()) != 0 && errno != ENOENT)
            return std::unexpected(os_error_text(errno));
    }
    {
        ChangeScope change(s, id);
        s.manifest.entries.erase(it);
    }
    return save_manifest(s);
}

}  // namespace wl::localstore
