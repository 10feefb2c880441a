// Following the platform's structure: places filled in for entries recorded without one,
// the move into the current folder layout, and the platform's removals, renames and moves.
// The last runs after the local changes have been sent, so nothing the user did here is
// overwritten by it.
#include "localfiles/accessors.h"
#include "localstore/put.h"
#include "localstore/text.h"
#include "sync/pass_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wl::sync {
namespace {

bool lists_flow(const SFile& file, std::string_view flow) {
    return std::find(file.flows.begin(), file.flows.end(), flow) != file.flows.end();
}

// Keeps a file where the user or an earlier pass put it while the platform still lists it
// there; otherwise it goes to the platform's home place.
FlowItem target_place(const SFile& file, const std::string& flow, const std::string& item) {
    if (file.home) return home_place(file);
    if (!item.empty()) {
        for (const auto& i : file.items)
            if (i.id == item) return {flow, item};
        if (flow.empty()) return home_place(file);
    }
    if (!flow.empty()) {
        if (!lists_flow(file, flow)) return home_place(file);
        for (const auto& i : file.items)
            if (i.flow == flow) return {flow, i.id};
        return {flow, {}};
    }
    if (!file.flows.empty()) return home_place(file);
    return {};
}

// The folder of each place, made once a pass: the cleaned names of a workspace and a flow are
// the same for every file of the place, and cleaning them again for each of a hundred
// thousand files costs more than everything else the phase does when nothing moved.
class PlaceFolderMemo {
public:
    explicit PlaceFolderMemo(const PlaceFolders& folders) : folders_(folders) {}
    const std::string& folder(std::size_t workspace, const std::string& flow, const std::string& item) {
        key_.assign(std::to_string(workspace));
        key_ += '\0';
        key_ += flow;
        key_ += '\0';
        key_ += item;
        auto it = memo_.find(key_);
        if (it == memo_.end()) it = memo_.emplace(key_, folder_for_place(folders_, workspace, flow, item)).first;
        return it->second;
    }

private:
    const PlaceFolders& folders_;
    std::unordered_map<std::string, std::string> memo_;
    std::string key_;
};

bool misnamed(std::string_view rel, const SFile& file) {
    return file_name_of(rel) != localstore::safe_file_name(file.name);
}

// Whether the entry's file moves with the platform: only within the workspace it was
// recorded in.
bool follows_workspace(const PassState& pass, const std::string& org, const ServerFile& listed) {
    return !org.empty() && org == pass.state.workspaces.at(listed.workspace).id;
}

struct PlaceMove {
    FlowItem target;
    const std::string* folder = nullptr;  // in the memo
};

// Where the platform wants a file that stands elsewhere, by the entry's place and path.
std::optional<PlaceMove> place_move(PlaceFolderMemo& folders, const ServerFile& listed, const std::string& flow,
                                    const std::string& item, std::string_view rel) {
    PlaceMove move{target_place(listed.file, flow, item), nullptr};
    move.folder = &folders.folder(listed.workspace, move.target.flow, move.target.item);
    if (move.target.flow == flow && move.target.item == item &&
        localstore::equal_ignoring_ascii_case(folder_of(rel), *move.folder))
        return std::nullopt;
    return move;
}

void follow_entry(PassState& pass, PlaceFolderMemo& folders, const localstore::EntryRow& row,
                  const ServerFile& listed) {
    const SFile& file = listed.file;
    // Renames and moves that fail are left for the next pass.
    if (misnamed(row.rel, file)) (void)localfiles::local_rename_entry_file(pass.app, row.id, file.name);

    if (!follows_workspace(pass, row.org, listed)) return;
    auto place = localfiles::local_entry_place(pass.app, row.id);
    if (!place) return;
    const auto move = place_move(folders, listed, place->flow, place->item, place->rel);
    if (!move) return;
    auto moved = localfiles::local_rename_in_folder(pass.app, row.id, *move->folder, move->target.flow, move->target.item);
    if (moved && *moved) pass.add_recent(**moved, "moved");
}

// A file is settled when the downloads would leave it as it is: recorded at the version
// listed, kept here (not online only), and found by the scan with its recorded size and time
// at its recorded path. Only the listing that the index holds is marked: another listing of
// the same id is looked at as before.
void mark_if_settled(PassState& pass, const ServerFile& listed, const localstore::Entry& e, std::size_t& seen_at) {
    if (e.keep == localstore::Keep::online || e.version != listed.file.version) return;
    const auto found = localstore::seen_stat_in_order(&pass.seen, e, seen_at);
    if (!found || !*found) return;
    const auto& files = pass.state.workspaces.at(listed.workspace).files;
    pass.settled_files.mark(listed.workspace, static_cast<std::size_t>(&listed.file - files.data()));
}

}  // namespace

SyncResult<void> refresh_entry_places(PassState& pass) {
    const localstore::FileLookup files = [&](const std::string& id) -> std::optional<localstore::PlatformFilePlace> {
        auto it = pass.server_files.find(id);
        if (it == pass.server_files.end()) return std::nullopt;
        return localstore::PlatformFilePlace{it->second.workspace, it->second.file.flows};
    };
    const localstore::PlaceResolver resolve = [&](std::string_view rel) -> std::optional<localstore::FolderPlace> {
        auto p = find_place_for_path(pass.folders, rel);
        if (!p) return std::nullopt;
        return localstore::FolderPlace{p->workspace, p->flow};
    };
    if (auto r = localfiles::local_refresh_places(pass.app, files, resolve, workspace_ids(pass.state)); !r)
        return std::unexpected(SyncError::failed(r.error()));
    return {};
}

SyncResult<void> migrate_layout(PassState& pass) {
    auto layout = localfiles::local_layout(pass.app);
    if (!layout) return std::unexpected(SyncError::failed(layout.error()));
    if (*layout >= 2) return {};
    // Item folders need items: until the platform reports one, the old layout stays and the
    // move is tried again at a later pass.
    const bool any_items = std::any_of(pass.server_files.begin(), pass.server_files.end(),
                                       [](const auto& f) { return !f.second.file.items.empty(); });
    if (!any_items) return {};
    auto ids = localfiles::local_entry_keys(pass.app);
    if (!ids) return std::unexpected(SyncError::failed(ids.error()));
    for (const auto& id : *ids) {
        auto it = pass.server_files.find(id);
        if (it == pass.server_files.end()) continue;
        const FlowItem home = home_place(it->second.file);
        if (home.item.empty()) continue;
        const std::string folder = folder_for_place(pass.folders, it->second.workspace, home.flow, home.item);
        auto flow = localfiles::local_entry_flow(pass.app, id);
        if (!flow) return std::unexpected(SyncError::failed(flow.error()));
        if (*flow != home.flow) continue;
        auto moved = localfiles::local_move_entry_file(pass.app, id, folder, home.item);
        if (moved && *moved) pass.add_recent(**moved, "moved");
    }
    if (auto r = localfiles::local_set_layout(pass.app); !r) return std::unexpected(SyncError::failed(r.error()));
    return {};
}

SyncResult<void> follow_platform(PassState& pass) {
    std::unordered_set<std::string> present;
    for (const auto& w : pass.state.workspaces) present.insert(w.id);
    PlaceFolderMemo folders(pass.folders);
    pass.listed_entries.clear();
    pass.listed_entries.reserve(pass.server_files.size());  // most entries are platform files
    // Begun before the entries are judged: whatever changes after the judgement is seen.
    pass.settled_files.clear();
    pass.watch.reset();
    pass.watch.emplace(pass.app);
    if (pass.watch->running()) pass.settled_files.size_for(pass.state);
    std::size_t seen_at = 0;
    // Every entry is looked at where the record holds it, and only those with something to
    // follow are taken out: when nothing changed, copying a hundred thousand entries and
    // asking the store again for each one's place cost more than the rest of the phase.
    const localstore::EntryFilter to_follow = [&](const std::string& id, const localstore::Entry& e) {
        pass.listed_entries.insert(id);
        if (pass.handled.contains(id)) return false;
        auto listed = pass.server_files.find(id);
        if (listed == pass.server_files.end()) return !e.org.empty() && present.contains(e.org);
        const SFile& file = listed->second.file;
        if (misnamed(e.rel, file)) return true;
        if (follows_workspace(pass, e.org, listed->second) &&
            place_move(folders, listed->second, e.flow, e.item, e.rel).has_value())
            return true;
        mark_if_settled(pass, listed->second, e, seen_at);
        return false;
    };
    auto rows = localfiles::local_entry_rows(pass.app, to_follow);
    if (!rows) return std::unexpected(SyncError::failed(rows.error()));
    for (const auto& row : *rows) {
        auto listed = pass.server_files.find(row.id);
        if (listed != pass.server_files.end()) {
            follow_entry(pass, folders, row, listed->second);
            continue;
        }
        // A workspace that left the state (access lost, workspace gone) keeps its files:
        // only a removal within a workspace still synced deletes anything.
        if (row.org.empty() || !present.contains(row.org)) continue;
        if (auto r = localfiles::local_forget_entry(pass.app, row.id); !r)
            return std::unexpected(SyncError::failed(r.error()));
    }
    return {};
}

}  // namespace wl::sync
