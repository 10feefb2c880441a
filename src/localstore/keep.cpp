#include "localstore/keep.h"

#include "localstore/changes.h"
#include "localstore/read.h"
#include "localstore/text.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wl::localstore {

bool selection_matches(const PlaceSelection& sel, const Entry& e) {
    if (sel.unfiled) return !sel.unfiled->empty() && e.org == *sel.unfiled && e.flow.empty();
    if (sel.workspace) return !sel.workspace->empty() && e.org == *sel.workspace;
    if (!sel.key.empty() && (e.flow == sel.key || e.item == sel.key)) return true;
    return !e.item.empty() && sel.keys.contains(e.item);
}

std::expected<void, std::string> free_entry_unsaved(LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    if (is_changed_before_loss(s, it->second) || online_path_holds_other_file(s, it->second))
        return std::unexpected("changed_here");
    auto p = abs_path(s.root, it->second);
    if (!p) return std::unexpected(p.error());
    struct stat st;
    if (::stat(p->c_str(), &st) == 0) {
        if (s.hooks) {
            // The freed file is filled again from the platform by its identity: a plain file
            // that became a placeholder without one could never be opened again. The mark
            // gives it the entry's id first (no pin: the user asked for its space).
            s.hooks->mark_local(*p, id, false);
            if (auto r = s.hooks->free_up_space(*p); !r) return std::unexpected(r.error());
        } else if (::unlink(p->c_str()) != 0) {
            return std::unexpected(os_error_text(errno));
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        // Only a file that is really not there was freed already; one we may not see
        // (no access, an I/O error) is still on the disk and must not be recorded online.
        return std::unexpected(os_error_text(errno));
    }
    it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    ChangeScope change(s, id);
    it->second.keep = Keep::online;
    return {};
}

std::expected<void, std::string> keep_entry_unsaved(LocalStore& s, const std::string& id, bool always) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    ChangeScope change(s, id);
    Keep& k = it->second.keep;
    if (always) k = Keep::always;
    else if (k != Keep::online) k = Keep::opened;
    return {};
}

std::expected<void, std::string> free_entry(LocalStore& s, const std::string& id) {
    if (auto r = free_entry_unsaved(s, id); !r) return r;
    return save_manifest(s);
}

std::expected<void, std::string> keep_entry(LocalStore& s, const std::string& id, bool always) {
    if (auto r = keep_entry_unsaved(s, id, always); !r) return r;
    return save_manifest(s);
}

std::expected<void, std::string> apply_keep_unsaved(LocalStore& s, const std::string& id, Keep keep) {
    switch (keep) {
    case Keep::always: return keep_entry_unsaved(s, id, true);
    case Keep::opened: return keep_entry_unsaved(s, id, false);
    case Keep::online: return free_entry_unsaved(s, id);
    }
    return std::unexpected("unknown");
}

std::expected<std::optional<std::string>, std::string> keep_path(LocalStore& s, std::string_view path, Keep keep) {
    auto rest = rel_under_root(s.visible_root, path);
    if (!rest) return std::nullopt;
    const std::string& r = *rest;
    for (const auto& [id, e] : s.manifest.entries) {
        if (!same_path(s, e.rel, r)) continue;
        const std::string key = id;  // the entry may be touched by the operation
        if (auto done = apply_keep_unsaved(s, key, keep); !done) return std::unexpected(done.error());
        if (auto saved = save_manifest(s); !saved) return std::unexpected(saved.error());
        return std::nullopt;
    }
    std::string prefix = r;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix = lower_path_key(s, prefix + '/');
    for (const auto& [id, e] : s.manifest.entries) {
        if (e.flow.empty()) continue;
        const std::string key = lower_path_key(s, e.rel);
        if (!key.starts_with(prefix)) continue;
        if (key.find('/', prefix.size()) != std::string::npos) continue;
        return e.flow;
    }
    return std::nullopt;
}

void keep_flow(LocalStore& s, const PlaceSelection& sel, Keep keep) {
    std::vector<std::string> ids;
    for (const auto& [id, e] : s.manifest.entries)
        if (selection_matches(sel, e)) ids.push_back(id);
    bool changed = false;
    for (const auto& id : ids)
        if (apply_keep_unsaved(s, id, keep)) changed = true;
    // Not saved: the change stays in memory and the next save writes it.
    if (changed) (void)save_manifest(s);
}

}  // namespace wl::localstore
