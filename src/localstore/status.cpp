#include "localstore/status.h"

#include "localstore/changes.h"
#include "localstore/hash.h"

#include <algorithm>
#include <sys/stat.h>

namespace wl::localstore {

nlohmann::ordered_json to_json(const FileStatus& st) {
    nlohmann::ordered_json j;
    j["id"] = st.id;
    j["local"] = st.local;
    j["keep"] = std::string(keep_name(st.keep));
    j["changed"] = st.changed;
    j["version"] = st.version;
    return j;
}

std::optional<FileStatus> entry_status(const LocalStore& s, const std::string& id, const SeenFiles* seen) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::nullopt;
    const Entry& e = it->second;
    FileStatus st;
    st.id = id;
    st.keep = e.keep;
    st.version = e.version;
    // The walk stat'ed only files that were no online-only placeholders, and found this one
    // with its recorded size and time: unchanged.
    if (auto found = seen_stat(seen, e)) {
        st.local = found->has_value();
        return st;
    }
    // Asked for every file of every pass: one stat answers both whether the file is here
    // and whether it changed, as is_changed would. With files on demand, an online entry's
    // placeholder is here from the moment a program's read filled it, before the next pass
    // takes its keep mode back.
    std::string path;
    struct stat meta;
    if ((e.keep != Keep::online || s.hooks) && join_into(path, s.root, e.rel) && ::stat(path.c_str(), &meta) == 0 &&
        !is_online_only(s, e.rel)) {
        st.local = true;
        if (meta.st_mtim.tv_sec >= 0 &&
            (static_cast<std::uint64_t>(meta.st_size) != e.size || meta.st_mtim.tv_sec != e.mtime)) {
            auto h = sha256_file(path);
            st.changed = h && *h != e.sha;
        }
    }
    return st;
}

std::vector<FileStatus> statuses(const LocalStore& s, const std::vector<std::string>& ids) {
    std::vector<FileStatus> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        if (auto st = entry_status(s, id)) out.push_back(std::move(*st));
    return out;
}

std::uint64_t used_bytes(const LocalStore& s, const SeenFiles* seen) {
    std::vector<const std::string*> rels;
    std::uint64_t used = 0;
    std::size_t seen_at = 0;
    for (const auto& [id, e] : s.manifest.entries) {
        if (e.keep == Keep::online) continue;
        if (auto found = seen_stat_in_order(seen, e, seen_at)) {
            if (*found) used += (*found)->size;
            continue;
        }
        if (is_online_only(s, e.rel)) continue;
        if (rel_is_safe(e.rel)) rels.push_back(&e.rel);
    }
    // In path order the files of one folder are looked up from its descriptor.
    std::sort(rels.begin(), rels.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    FolderStat folders(s.root);
    for (const std::string* rel : rels)
        if (auto st = folders.stat(*rel)) used += st->size;
    return used;
}

}  // namespace wl::localstore
