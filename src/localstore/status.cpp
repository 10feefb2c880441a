#include "localstore/status.h"

#include "localstore/changes.h"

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

std::optional<FileStatus> entry_status(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::nullopt;
    const Entry& e = it->second;
    FileStatus st;
    st.id = id;
    if (e.keep != Keep::online) {
        struct stat meta;
        auto p = abs_path(s.root, e);
        st.local = p && ::stat(p->c_str(), &meta) == 0 && !is_online_only(s, e.rel);
    }
    st.keep = e.keep;
    st.changed = is_changed(s, e);
    st.version = e.version;
    return st;
}

std::vector<FileStatus> statuses(const LocalStore& s, const std::vector<std::string>& ids) {
    std::vector<FileStatus> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        if (auto st = entry_status(s, id)) out.push_back(std::move(*st));
    return out;
}

std::uint64_t used_bytes(const LocalStore& s) {
    std::uint64_t used = 0;
    for (const auto& [id, e] : s.manifest.entries) {
        if (e.keep == Keep::online || is_online_only(s, e.rel)) continue;
        auto p = abs_path(s.root, e);
        if (!p) continue;
        if (auto st = file_stat(*p)) used += st->size;
    }
    return used;
}

}  // namespace wl::localstore
