#include "localstore/changes.h"

#include "localstore/hash.h"
#include "localstore/scan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <sys/stat.h>

namespace wl::localstore {

nlohmann::ordered_json to_json(const LocalChange& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["what"] = c.what;
    j["base"] = c.base;
    j["sha"] = c.sha;
    j["size"] = c.size;
    return j;
}

std::uint64_t seen_rel_hash(std::string_view rel) { return std::hash<std::string_view>{}(rel); }

namespace {
SeenFiles::const_iterator first_seen_from(const SeenFiles& seen, std::string_view id) {
    return std::lower_bound(seen.begin(), seen.end(), id, [](const SeenFile& f, std::string_view k) { return f.id < k; });
}

SeenFiles::const_iterator find_seen(const SeenFiles& seen, std::string_view id) {
    auto it = first_seen_from(seen, id);
    return it != seen.end() && it->id == id ? it : seen.end();
}
}  // namespace

namespace {
std::optional<std::optional<FileStat>> judge_seen(const SeenFiles& seen, SeenFiles::const_iterator it, const Entry& e) {
    if (it == seen.end() || it->stale || it->rel_hash != seen_rel_hash(e.rel)) return std::nullopt;
    // A size or time other than the recorded one is a change, whose answers need the content.
    if (it->st && (it->st->size != e.size || it->st->mtime != e.mtime)) return std::nullopt;
    return it->st;
}
}  // namespace

std::optional<std::optional<FileStat>> seen_stat(const SeenFiles* seen, const Entry& e) {
    if (!seen || e.keep == Keep::online) return std::nullopt;
    return judge_seen(*seen, find_seen(*seen, e.id), e);
}

std::optional<std::optional<FileStat>> seen_stat_in_order(const SeenFiles* seen, const Entry& e, std::size_t& from) {
    if (!seen || e.keep == Keep::online) return std::nullopt;
    // Asked out of order, the walk goes on from a search.
    if (from > seen->size() || (from > 0 && std::string_view((*seen)[from - 1].id) >= e.id))
        from = static_cast<std::size_t>(first_seen_from(*seen, e.id) - seen->begin());
    while (from < seen->size() && std::string_view((*seen)[from].id) < e.id) ++from;
    if (from == seen->size() || (*seen)[from].id != e.id) return std::nullopt;
    return judge_seen(*seen, seen->begin() + static_cast<std::ptrdiff_t>(from++), e);
}

void forget_seen(SeenFiles& seen, std::string_view id) {
    auto it = find_seen(seen, id);
    if (it != seen.end()) seen[static_cast<std::size_t>(it - seen.begin())].stale = true;
}

bool is_online_only(const LocalStore& s, std::string_view rel) {
    if (!s.hooks) return false;
    auto p = checked_join(s.root, rel);
    if (!p) return false;
    return s.hooks->is_online_only(*p);
}

bool is_changed(const LocalStore& s, const Entry& e) {
    if (e.keep == Keep::online) return false;
    if (is_online_only(s, e.rel)) return false;
    auto p = abs_path(s.root, e);
    if (!p) return false;
    auto st = file_stat(*p);
    if (!st) return false;
    if (st->size == e.size && st->mtime == e.mtime) return false;
    auto h = sha256_file(*p);
    if (!h) return false;
    return *h != e.sha;
}

bool is_changed_before_loss(const LocalStore& s, const Entry& e) {
    if (e.keep == Keep::online) return false;
    if (is_online_only(s, e.rel)) return false;
    auto p = abs_path(s.root, e);
    if (!p) return false;  // a path we refuse to touch is never overwritten either
    auto st = file_stat(*p);
    if (st && st->size == e.size && st->mtime == e.mtime) return false;
    if (!st && !path_exists_here(*p)) return false;
    auto h = sha256_file(*p);
    if (!h) return true;
    return *h != e.sha;
}

bool online_path_holds_other_file(const LocalStore& s, const Entry& e) {
    if (e.keep != Keep::online) return false;
    auto p = abs_path(s.root, e);
    if (!p) return false;
    struct stat st;
    // A link is replaced or unlinked itself, never what it points at.
    if (::lstat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (s.hooks && s.hooks->is_online_only(*p)) return false;
    auto h = sha256_file(*p);
    return !h || *h != e.sha;
}

std::vector<LocalChange> local_changes(LocalStore& s, SeenFiles* seen, const WalkFindings* found,
                                       std::vector<AdoptedTime>* adopt_later) {
    struct Look {
        const std::string* id;
        const Entry* e;
        std::optional<FileStat> st;
        std::size_t index;  // in the record's order
    };
    std::vector<Look> looks;
    // Sized once: grown, the array's spare room and its last copy were part of the pass's peak.
    looks.reserve(s.manifest.entries.size());
    std::size_t index = 0;
    for (const auto& [id, e] : s.manifest.entries) {
        const std::size_t at = index++;
        if (e.keep == Keep::online) continue;
        if (is_online_only(s, e.rel)) continue;
        looks.push_back({&id, &e, std::nullopt, at});
    }
    // What the walk met stands; every other file costs a stat. Those are taken folder by
    // folder, the files of one folder looked up from its descriptor. Grouped, not sorted by
    // path: the order within a folder does not matter, and sorting whole paths cost more
    // than the stats.
    std::vector<Look*> fresh;
    fresh.reserve(found ? 0 : looks.size());
    for (auto& l : looks) {
        if (found)
            if (auto st = found->file_stat_of_entry(l.index, l.e->rel)) {
                l.st = st;
                continue;
            }
        fresh.push_back(&l);
    }
    std::vector<Look*> by_folder(fresh.size());
    {
        std::unordered_map<std::string_view, std::size_t> group_of;
        std::vector<std::size_t> group(fresh.size()), start;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            const std::string_view rel = fresh[i]->e->rel;
            const auto slash = rel.rfind('/');
            auto [at, is_new] =
                group_of.try_emplace(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), start.size());
            if (is_new) start.push_back(0);
            ++start[group[i] = at->second];
        }
        std::size_t next = 0;
        for (auto& s0 : start) next += std::exchange(s0, next);
        for (std::size_t i = 0; i < fresh.size(); ++i) by_folder[start[group[i]]++] = fresh[i];
    }
    FolderStat folders(s.root);
    for (Look* l : by_folder)
        if (rel_is_safe(l->e->rel)) l->st = folders.stat(l->e->rel);

    if (seen) {
        seen->clear();
        seen->reserve(looks.size());
        // `looks` is in the record's order, which is id order.
        for (const auto& l : looks) seen->push_back({*l.id, seen_rel_hash(l.e->rel), l.st, false});
    }

    std::vector<LocalChange> rows;
    std::vector<AdoptedTime> notes;
    std::string path;
    for (const auto& [idp, ep, st, at] : looks) {
        const std::string& id = *idp;
        const Entry& e = *ep;
        if (!st) {
            rows.push_back({id, "gone", e.version, e.sha, 0});
            continue;
        }
        if (st->size == e.size && st->mtime == e.mtime) continue;
        if (!join_into(path, s.root, e.rel)) continue;
        auto h = sha256_file(path);
        if (!h) continue;
        if (*h != e.sha) {
            rows.push_back({id, "changed", e.version, std::move(*h), st->size});
        } else if (file_stat(path.c_str()) == st) {
            // Only a time that still describes the hashed content may be adopted.
            notes.push_back({id, e.size, e.mtime, e.sha, *st});
        }
    }
    if (adopt_later) adopt_later->insert(adopt_later->end(), notes.begin(), notes.end());
    else adopt_times(s, notes);
    return rows;
}

void adopt_times(LocalStore& s, std::span<const AdoptedTime> times) {
    if (times.empty()) return;
    ChangeScope change(s, ChangeScope::Noted{});
    for (const auto& t : times) {
        auto it = s.manifest.entries.find(t.id);
        if (it == s.manifest.entries.end()) continue;
        Entry& e = it->second;
        if (e.size != t.size || e.mtime != t.mtime || e.sha != t.sha) continue;
        note_changed(s, t.id);
        e.size = t.now.size;
        e.mtime = t.now.mtime;
    }
    // Not saved: the change stays in memory and the next save writes it.
    (void)save_manifest(s);
}

}  // namespace wl::localstore
