#include "localstore/places.h"

namespace wl::localstore {

bool set_entry_place_unsaved(LocalStore& s, const std::string& id, const std::string& org, const std::string& flow) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return false;
    Entry& e = it->second;
    if (e.org == org && e.flow == flow) return false;
    ChangeScope change(s, id);
    e.org = org;
    e.flow = flow;
    return true;
}

void set_entry_place(LocalStore& s, const std::string& id, const std::string& org, const std::string& flow) {
    // Not saved: the change stays in memory and the next save writes it.
    if (set_entry_place_unsaved(s, id, org, flow)) (void)save_manifest(s);
}

std::expected<void, std::string> relocate_entry(LocalStore& s, const std::string& id, const std::string& rel,
                                                const std::string& org, const std::string& flow,
                                                const std::string& item) {
    auto p = checked_join(s.root, rel);
    if (!p) return std::unexpected("gone");
    auto st = file_stat(*p);
    if (!st) return std::unexpected("gone");
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    {
        ChangeScope change(s, id);
        Entry& e = it->second;
        e.rel = rel;
        e.size = st->size;
        e.mtime = st->mtime;
        e.org = org;
        e.flow = flow;
        e.item = item;
        if (e.keep == Keep::online) e.keep = Keep::opened;
    }
    return save_manifest(s);
}

void refresh_places(LocalStore& s, const FileLookup& files, const PlaceResolver& resolve,
                    const std::vector<std::string>& workspace_ids) {
    bool changed = false;
    // Walked in place (a place set changes an entry, never the set of entries), and only the
    // entries recorded without a workspace ask the platform's files: on a folder whose
    // entries all have one, the walk costs nothing per entry but the test.
    for (const auto& [id, e] : s.manifest.entries) {
        if (!e.org.empty()) continue;
        auto record = files ? files(id) : std::nullopt;
        if (!record) continue;
        if (record->workspace >= workspace_ids.size()) continue;
        std::string flow;
        auto folder = resolve ? resolve(e.rel) : std::nullopt;
        if (folder && !folder->flow.empty()) flow = folder->flow;
        else if (!record->flows.empty()) flow = record->flows.front();
        if (set_entry_place_unsaved(s, id, workspace_ids[record->workspace], flow)) changed = true;
    }
    // Not saved: the change stays in memory and the next save writes it.
    if (changed) (void)save_manifest(s);
}

std::expected<EntryPlace, std::string> entry_place(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    return EntryPlace{it->second.flow, it->second.item, it->second.rel};
}

std::expected<EntryRelPlace, std::string> entry_rel(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    return EntryRelPlace{it->second.rel, it->second.flow, it->second.org, it->second.item};
}

std::string entry_flow(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    return it == s.manifest.entries.end() ? std::string() : it->second.flow;
}

}  // namespace wl::localstore
