// The last phase of a pass: the platform's files that must be on this PC are fetched within
// the folder's size limit, the others recorded as online-only entries while files on demand
// is on, and online-only placeholders kept at the platform's size and time.
#include "localfiles/accessors.h"
#include "localstore/put.h"
#include "localstore/text.h"
#include "sync/notify.h"
#include "sync/pass_state.h"
#include "sync/sync.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wl::sync {
namespace {

localstore::Meta meta_for_server_file(const PassState& pass, std::size_t workspace, const SFile& file) {
    const SWorkspace& w = pass.state.workspaces.at(workspace);
    const FlowItem home = home_place(file);
    localstore::Meta m;
    m.id = file.id;
    m.name = file.name;
    m.workspace = w.name;
    // The flow's folder name, as the item's: the store takes a blank flow for no flow at all,
    // while a flow whose name is blank has a folder of its own ("_"), where the moves that
    // follow the platform would take the file.
    for (const auto& f : w.flows)
        if (f.id == home.flow) {
            m.flow = localstore::place_folder_name(f.name);
            break;
        }
    m.version = file.version;
    m.sha = file.sha;
    m.org = w.id;
    m.flow_id = home.flow;
    if (auto it = pass.folders.item_folder_names.find(home.item); it != pass.folders.item_folder_names.end())
        m.item = it->second;
    m.item_id = home.item;
    return m;
}

enum class Action { nothing, fetch, online_entry, placeholder };

Action decide(const PassState& pass, std::size_t workspace, const SFile& file,
              const std::optional<localstore::FileStatus>& status) {
    if (!status) {
        if (pass.listed_entries.contains(file.id)) return Action::nothing;
        if (keep_for_server_file(pass.config, pass.state, workspace, file) == localstore::Keep::always)
            return Action::fetch;
        return pass.on_demand ? Action::online_entry : Action::nothing;
    }
    if (status->keep == localstore::Keep::online) return pass.on_demand ? Action::placeholder : Action::nothing;
    if (status->changed) return Action::nothing;
    if (!status->local || status->version != file.version) return Action::fetch;
    return Action::nothing;
}

// Downloads are placed in groups: each file's bytes wait in its part file, and the group is
// put on the disk, renamed into place and recorded together, with one flush of the disk for
// the group. A group is placed once it holds a batch of files, once its first file has waited
// a moment, before a download whose place or part file could meet one of its own, and at the
// end of the phase however the phase ends.
class DownloadGroup {
public:
    explicit DownloadGroup(PassState& pass) : pass_(pass) {}
    DownloadGroup(const DownloadGroup&) = delete;
    DownloadGroup& operator=(const DownloadGroup&) = delete;
    ~DownloadGroup() { place(); }

    bool due() const {
        const auto& g = localstore::download_grouping();
        return !parts_.empty() &&
               (parts_.size() >= g.files || std::chrono::steady_clock::now() - since_ >= g.age);
    }

    // Whether a download for this id or this target must wait for the group to be placed.
    bool meets(const std::string& id, const localstore::DownloadTarget& t) const {
        return holds(id) || places_.contains(folded(t.rel)) || places_.contains(folded(t.part.native()));
    }
    bool holds(const std::string& id) const { return ids_.contains(id); }

    void add(localstore::Meta meta, localstore::DownloadTarget target, localstore::WrittenPart written,
             std::unique_ptr<localstore::PartFile> file) {
        if (parts_.empty()) since_ = std::chrono::steady_clock::now();
        ids_.insert(meta.id);
        places_.insert(folded(target.rel));
        places_.insert(folded(target.part.native()));
        parts_.push_back({std::move(meta), std::move(target), std::move(written)});
        files_.push_back(std::move(file));
    }
    // The room that the group's files take, placed or waiting.
    std::uint64_t bytes() const {
        std::uint64_t n = placed_bytes_;
        for (const auto& p : parts_) n += p.written.size;
        return n;
    }

    // Places what waits; a file that cannot be placed is left for the next pass, as a failed
    // download is.
    void place() {
        if (parts_.empty()) return;
        auto placed = localfiles::local_place_downloads(pass_.app, parts_);
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (placed) files_[i]->release();  // placed or removed by the store
            if (!placed || !(*placed)[i]) continue;
            placed_bytes_ += parts_[i].written.size;
            pass_.count_fetched();
            pass_.add_recent(parts_[i].target.rel, "fetched");
        }
        parts_.clear();
        files_.clear();  // part files the store never saw are removed here
        ids_.clear();
        places_.clear();
    }

private:
    // Places meet when they differ in ASCII case only, as the store compares them.
    static std::string folded(std::string_view path) {
        std::string out(path);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

    PassState& pass_;
    std::unordered_set<std::string> ids_;
    std::unordered_set<std::string> places_;  // the group's targets and part files, folded
    std::vector<localstore::PlacedPart> parts_;
    std::vector<std::unique_ptr<localstore::PartFile>> files_;
    std::chrono::steady_clock::time_point since_{};
    std::uint64_t placed_bytes_ = 0;
};

// Streams the content into the part file while hashing it; the store lock is taken only to
// choose the target and to place the file. A file whose bytes are not the platform's own
// (by its digest) is not placed: the next pass fetches it again.
SyncResult<void> fetch_one(PassState& pass, std::size_t workspace, const SFile& file, DownloadGroup& group) {
    const localstore::Meta meta = meta_for_server_file(pass, workspace, file);
    const std::string& unfiled = pass.state.unfiled;
    auto target = localfiles::local_choose_download_target(pass.app, meta, unfiled);
    if (!target) return {};
    if (group.meets(meta.id, *target)) {
        // Chosen against a folder in which the group's files have no place yet.
        group.place();
        target = localfiles::local_choose_download_target(pass.app, meta, unfiled);
        if (!target) return {};
    }
    auto part = std::make_unique<localstore::PartFile>(target->part);
    auto got = download_file(pass.requests, file.id, [&](std::span<const char> bytes) { return part->write(bytes); });
    if (!got) {
        if (got.error().kind != SyncError::Kind::Failed) return std::unexpected(got.error());
        return {};
    }
    auto written = part->finish(localstore::PartFile::Flush::with_group);
    if (!written) return {};
    base::DigestText::Room room;
    if (!file.sha.empty() && !localstore::equal_ignoring_ascii_case(written->sha, file.sha.view(room))) {
        part->discard();
        pass.problems.push_back(file.name + ": not fetched, the content received does not match the platform's copy");
        return {};
    }
    group.add(meta, std::move(*target), std::move(*written), std::move(part));
    return {};
}

void add_online_entry(PassState& pass, std::size_t workspace, const SFile& file) {
    const localstore::Meta meta = meta_for_server_file(pass, workspace, file);
    auto r = localfiles::local_add_online_entry(pass.app, meta, file.bytes, parse_rfc3339_seconds(file.updated_at),
                                                pass.state.unfiled);
    if (!r) pass.problems.push_back(file.name + ": not shown as online only (" + std::string(first_chars(r.error(), 80)) + ")");
}

SyncResult<void> keep_placeholder_current(PassState& pass, const SFile& file, const localstore::FileStatus& status) {
    if (status.version == file.version) return {};
    auto path = localfiles::local_entry_path(pass.app, file.id);
    if (!path) return std::unexpected(SyncError::failed(path.error()));
    const auto& links = pass.sync.links.on_demand;
    if (!*path || !links.online_only_path || !links.update_placeholder) return {};
    auto online = links.online_only_path(**path);
    if (!online) return {};
    // Both failures are left for the next pass, which finds the old version again.
    if (links.update_placeholder(*online, file.bytes, parse_rfc3339_seconds(file.updated_at), true))
        (void)localfiles::local_update_entry_version(pass.app, file.id, file.version, file.sha);
    return {};
}

}  // namespace

SyncResult<void> fetch_files(PassState& pass) {
    // The scan's findings stand for the files that nothing has touched since; what an
    // earlier phase sent, moved or recorded is looked at again.
    for (const auto& id : pass.handled) localstore::forget_seen(pass.seen, id);
    // The room the kept files take is counted once a file is to be fetched: a pass that
    // fetches nothing needs no look at them.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
    DownloadGroup group(pass);
    const bool watched = pass.watch && pass.watch->running();
    for (std::size_t w = 0; w < pass.state.workspaces.size(); ++w) {
        const auto& files = pass.state.workspaces[w].files;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const SFile& file = files[i];
            if (pass.handled.contains(file.id)) continue;
            if (group.due()) group.place();
            // The same file listed again: its first download is placed before it is looked at,
            // and the placing is a change the settled mark does not outlast.
            if (group.holds(file.id)) group.place();
            if (watched) {
                if (!pass.watch->changed(file.id)) {
                    if (pass.settled_files.marked(w, i)) continue;
                } else {
                    // Touched since the scan (by this phase, or by the user freeing or pinning
                    // it): what the scan found of it no longer stands.
                    localstore::forget_seen(pass.seen, file.id);
                }
            }
            auto status = localfiles::local_entry_status(pass.app, file.id, &pass.seen);
            if (!status) return std::unexpected(SyncError::failed(status.error()));
            Action action = decide(pass, w, file, *status);
            // The scan's finding may be old by now: a file is acted on only as it is now,
            // lest a user's edit since then be overwritten.
            if (action != Action::nothing) {
                status = localfiles::local_entry_status(pass.app, file.id);
                if (!status) return std::unexpected(SyncError::failed(status.error()));
                action = decide(pass, w, file, *status);
            }
            if (action == Action::online_entry) {
                add_online_entry(pass, w, file);
            } else if (action == Action::placeholder) {
                if (auto r = keep_placeholder_current(pass, file, **status); !r) return r;
            } else if (action == Action::fetch) {
                if (!usage) {
                    auto counted = localfiles::local_used_bytes(pass.app, &pass.seen);
                    if (!counted) return std::unexpected(SyncError::failed(counted.error()));
                    usage = *counted;
                }
                const auto [used_before, limit] = *usage;
                const std::uint64_t used = used_before + group.bytes();
                // A file of exactly the room left still fits.
                if (used > limit || file.bytes > limit - used) {
                    pass.problems.push_back("The folder is at its size limit; some files stay online only");
                    show_sync_toast(pass.sync, "sync:limit", "The Weftlane folder is full",
                                    "Some files stay online only. Free up space, or raise the limit in Folder "
                                    "sync settings.",
                                    std::nullopt);
                    break;
                }
                if (auto r = fetch_one(pass, w, file, group); !r) return r;
            }
        }
    }
    return {};
}

}  // namespace wl::sync
