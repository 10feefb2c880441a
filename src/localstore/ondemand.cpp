#include "localstore/ondemand.h"

#include "localstore/changes.h"
#include "localstore/keep.h"
#include "localstore/record.h"

#include <unistd.h>

namespace wl::localstore {

namespace {

// An online entry whose file holds content again becomes an opened one; true when it did.
// Content a fill brought (a placeholder in sync) is the platform's. Content the user wrote is
// not: a placeholder written to is no longer in sync, and an editor's save over it leaves a
// plain file. Either is left to the change test, so the pass sends it, or keeps it beside the
// platform's version when that changed too.
bool take_back_content(LocalStore& s, const EntryPath& ep, const PlaceholderState& st) {
    if (ep.keep != Keep::online || st.dehydrated) return false;
    return mark_opened_unsaved(s, ep.id, !st.placeholder || !st.in_sync);
}

}  // namespace

std::vector<EntryPath> collect_entry_paths(const LocalStore& s) {
    std::vector<EntryPath> out;
    out.reserve(s.manifest.entries.size());
    for (const auto& [id, e] : s.manifest.entries) {
        auto p = abs_path(s.root, e);
        if (!p) continue;
        out.push_back({id, std::move(*p), e.keep, e.keep == Keep::always});
    }
    return out;
}

void attach_hooks(LocalStore& s, std::shared_ptr<OnDemandHooks> hooks, PlaceholderFiles& files) {
    s.hooks = std::move(hooks);
    if (!s.hooks) return;
    for (const auto& ep : collect_entry_paths(s)) {
        if (!file_stat(ep.path)) continue;
        if (files.placeholder_state(ep.path).placeholder) continue;
        auto it = s.manifest.entries.find(ep.id);
        // Unsent edits stay in a plain file until they reach the platform, and so does a file
        // of the user's where an online entry's file was: marked in sync, either would pass
        // for the platform's content, which freeing its space may throw away.
        if (it != s.manifest.entries.end() && (is_changed(s, it->second) || online_path_holds_other_file(s, it->second)))
            continue;
        s.hooks->mark_local(ep.path, ep.id, ep.pinned);
    }
}

std::expected<void, std::string> detach_hooks(LocalStore& s, PlaceholderFiles& files) {
    if (!s.hooks) return {};
    const std::vector<EntryPath> entries = collect_entry_paths(s);
    // Without the hooks no sweep looks at an online entry again: one whose file holds content
    // (maybe the user's edit) must be an opened entry before they go, or it is never sent.
    for (const auto& ep : entries)
        if (ep.keep == Keep::online) (void)take_back_content(s, ep, files.placeholder_state(ep.path));
    {
        ChangeScope change(s, ChangeScope::Noted{});
        for (const auto& ep : entries) {
            const PlaceholderState st = files.placeholder_state(ep.path);
            if (st.dehydrated) {
                ::unlink(ep.path.c_str());
                if (auto it = s.manifest.entries.find(ep.id); it != s.manifest.entries.end()) {
                    note_changed(s, ep.id);
                    it->second.keep = Keep::online;
                }
            } else if (st.placeholder) {
                // Its content is there (not dehydrated); the hooks go either way.
                (void)files.revert_placeholder(ep.path);
            }
        }
        s.hooks.reset();
    }
    return save_manifest(s);
}

void placeholder_sweep(LocalStore& s, PlaceholderFiles& files, std::vector<std::filesystem::path>& to_hydrate) {
    if (!s.hooks) return;
    bool changed = false;
    for (const auto& ep : collect_entry_paths(s)) {
        if (!file_stat(ep.path)) continue;
        const PlaceholderState st = files.placeholder_state(ep.path);
        if (take_back_content(s, ep, st)) changed = true;
        if (!st.placeholder) continue;
        if (st.pinned) {
            if (ep.keep != Keep::always && keep_entry_unsaved(s, ep.id, true)) changed = true;
            if (st.dehydrated) to_hydrate.push_back(ep.path);
        } else if (st.unpinned && !st.dehydrated) {
            auto it = s.manifest.entries.find(ep.id);
            if (it != s.manifest.entries.end() && !is_changed(s, it->second) && free_entry_unsaved(s, ep.id))
                changed = true;
        }
    }
    // Not saved: the change stays in memory and the next save writes it.
    if (changed) (void)save_manifest(s);
}

std::optional<std::string> placeholder_identity(const LocalStore& s, std::string_view rel) {
    if (!s.hooks) return std::nullopt;
    auto p = checked_join(s.root, rel);
    if (!p) return std::nullopt;
    return s.hooks->placeholder_identity(*p);
}

}  // namespace wl::localstore
