// The local side of a pass: what the user did to the folder since the last one. Moves and
// renames first (a vanished file paired with a new one), then edits and deletions of known
// files, then files the platform does not know yet. Each file is read as a stream outside
// the store lock, and what is recorded afterwards is what was read, never what the file
// holds by then.
#include "sync/pass_state.h"

#include "base/json_text.h"
#include "localfiles/accessors.h"
#include "localstore/hash.h"
#include "localstore/put.h"
#include "sync/notify.h"
#include "sync/sync.h"
#include "sync/uploads.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

namespace wl::sync {
namespace lf = localfiles;
using nlohmann::json;

namespace {

// Exactly 2 GiB is still sent.
constexpr std::uint64_t kMaxSyncBytes = std::uint64_t{2} << 30;

std::unexpected<SyncError> store_failure(const std::string& text) { return std::unexpected(SyncError::failed(text)); }

// Offline and a refused key end the pass; a Failed text is the file's problem.
bool ends_pass(const SyncError& e) { return e.kind != SyncError::Kind::Failed; }

// A failure's text as the problem line shows it: its first 80 characters.
std::string problem_text(const std::string& text) {
    const std::string valid = base::valid_utf8(text);
    return std::string(first_chars(valid, 80));
}

localstore::ReadStamp stamp_of(const UploadContent& content) {
    return {content.sha256, content.size, content.mtime_ns};
}

bool path_gone(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The digest of a new file's content, read once a pass as a stream outside the store lock;
// empty for a file that cannot be read, which then never matches.
const std::string& content_hash(PassState& pass, const std::string& rel) {
    if (auto it = pass.content_hashes.find(rel); it != pass.content_hashes.end()) return it->second;
    std::string hash;
    if (auto p = lf::local_rel_path(pass.app, rel))
        if (auto h = localstore::sha256_file(*p)) hash = std::move(*h);
    return pass.content_hashes.emplace(rel, std::move(hash)).first->second;
}

// The platform's rename of a known file, done here by an earlier pass that ended before the
// record heard of it: beside the entry's place, under the platform's name. Its time is the
// download's, which may be seconds old, yet it is no edit in progress: waiting for it would
// free the entry, fetch the file again under its old name and leave this one to be sent
// as a new file.
bool platform_rename_of(std::string_view entry_rel, const localstore::ScannedFile& candidate, const SFile& file) {
    return folder_of(candidate.rel) == folder_of(entry_rel) &&
           file_name_of(candidate.rel) == localstore::safe_file_name(file.name) &&
           file_name_of(candidate.rel) != file_name_of(entry_rel);
}

// The new file that a vanished entry's file became, if any.
std::optional<localstore::ScannedFile> moved_to(PassState& pass, const localstore::LocalChange& change,
                                                std::string_view entry_rel, const SFile& file,
                                                const std::unordered_set<std::string>& claimed) {
    for (const auto& candidate : pass.new_files) {
        if (claimed.contains(candidate.rel)) continue;
        if (recently_modified(candidate.mtime) && !platform_rename_of(entry_rel, candidate, file)) continue;
        if (pass.on_demand) {
            // A placeholder carries the identity of the entry it was made for.
            auto identity = lf::local_placeholder_identity(pass.app, candidate.rel);
            if (identity && *identity) {
                if (**identity == change.id) return candidate;
                continue;
            }
        }
        const std::string& hash = content_hash(pass, candidate.rel);
        if (!hash.empty() && hash == change.sha) return candidate;
    }
    return std::nullopt;
}

}  // namespace

SyncResult<void> follow_local_moves(PassState& pass) {
    std::unordered_set<std::string> claimed;
    const std::vector<std::string> ws_ids = workspace_ids(pass.state);
    for (const auto& change : pass.changes) {
        if (change.what != "gone") continue;
        auto server = pass.server_files.find(change.id);
        if (server == pass.server_files.end()) continue;
        auto entry = lf::local_entry_rel(pass.app, change.id);
        if (!entry) return store_failure(entry.error());
        // A file set aside as a conflict copy did not move (and the copy, renamed, may
        // still carry the entry's placeholder identity): its place waits for the download.
        auto aside = lf::local_entry_set_aside(pass.app, change.id);
        if (!aside) return store_failure(aside.error());
        if (*aside) continue;
        auto target = moved_to(pass, change, entry->rel, server->second.file, claimed);
        if (!target) continue;  // a deletion, for the next phase
        auto place = place_of_path(pass.folders, target->rel);
        if (!place) continue;
        // A file taken into another workspace's folder is a new file there, not a move.
        if (!entry->org.empty() && entry->org != pass.state.workspaces[place->workspace].id) continue;
        claimed.insert(target->rel);

        const std::string new_name = std::string(file_name_of(target->rel));
        if (place->flow != entry->flow || place->item != entry->item) {
            auto moved = post_json(pass.requests, "/api/sync/file",
                                   json{{"op", "move"},
                                        {"entry", change.id},
                                        {"from", entry->flow},
                                        {"to", place->flow},
                                        {"from_item", entry->item},
                                        {"to_item", place->item}});
            if (!moved && ends_pass(moved.error())) return std::unexpected(moved.error());
            if (!moved) pass.problems.push_back(new_name + ": could not be moved in Weftlane");
        }
        // A name the download made safe for this folder is no rename of the platform's name.
        if (new_name != file_name_of(entry->rel) && localstore::safe_file_name(server->second.file.name) != new_name) {
            auto renamed = post_json(pass.requests, "/api/sync/file",
                                     json{{"op", "rename"}, {"entry", change.id}, {"name", new_name}});
            if (!renamed && ends_pass(renamed.error())) return std::unexpected(renamed.error());
            if (!renamed) pass.problems.push_back(new_name + ": could not be renamed in Weftlane (it keeps its name there)");
        }
        // Locally the file has moved whatever the platform said: the entry follows it.
        if (auto r = lf::local_relocate_entry(pass.app, change.id, target->rel, ws_ids, place->workspace, place->flow,
                                              place->item);
            !r)
            return store_failure(r.error());
        pass.handled.insert(change.id);
        pass.count_sent();
        pass.add_recent(target->rel, "moved");
    }
    std::erase_if(pass.new_files, [&](const localstore::ScannedFile& f) { return claimed.contains(f.rel); });
    return {};
}

namespace {

// The user's version set aside beside the platform's, and sent as a new file in this pass.
SyncResult<void> keep_conflict_copy(PassState& pass, const localstore::LocalChange& change, const SFile& file,
                                    bool read_only) {
    auto copy = lf::local_keep_conflict_copy(pass.app, change.id, pass.copy_owner);
    if (!copy) return store_failure(copy.error());
    const std::string copy_name = std::string(file_name_of(*copy));
    const std::string quoted = "\"" + copy_name + "\"";
    if (read_only) {
        pass.problems.push_back(file.name + ": you may not change it in Weftlane; your version is kept as " + copy_name);
        show_sync_toast(pass.sync, "sync:ro:" + *copy, "You may not change " + file.name,
                        "Your version is kept beside it as " + quoted + ".", *copy);
    } else {
        pass.problems.push_back(file.name + ": changed here and in Weftlane; both kept (" + copy_name + ")");
        show_sync_toast(pass.sync, "sync:both:" + *copy, file.name + " was changed by someone else too",
                        "Both are kept: theirs as " + file.name + ", yours as " + quoted +
                            ". Compare them and keep what you need.",
                        *copy);
    }
    pass.new_files.push_back({*copy, change.size, 0});
    return {};
}

// The platform already holds exactly what the file holds (a pass that ended after the
// upload and before it was recorded, or the same edit made on both sides): recorded as
// that version, with nothing sent and no conflict.
SyncResult<bool> adopt_same_content(PassState& pass, const localstore::LocalChange& change, const SFile& file) {
    if (file.sha.empty() || file.sha != change.sha) return false;
    auto path = lf::local_entry_path(pass.app, change.id);
    if (!path) return store_failure(path.error());
    if (!*path) return false;
    auto content = open_upload_content(**path);
    if (!content || content->sha256 != file.sha) return false;
    if (auto r = lf::local_mark_synced_hashed(pass.app, change.id, file.version, stamp_of(*content)); !r)
        return store_failure(r.error());
    pass.handled.insert(change.id);
    return true;
}

SyncResult<void> send_changed_file(PassState& pass, const localstore::LocalChange& change, const ServerFile& server) {
    const SWorkspace& ws = pass.state.workspaces[server.workspace];
    auto rel_mtime = lf::local_entry_rel_mtime(pass.app, change.id);
    if (!rel_mtime) return store_failure(rel_mtime.error());
    const auto& [rel, mtime] = *rel_mtime;
    if (server.file.version != change.base) {
        // A file that holds exactly the platform's newer version is no edit to wait for,
        // however new its time: downloads are recorded by groups, and a pass that ended
        // between a group's renames and its record leaves such files just written.
        auto adopted = adopt_same_content(pass, change, server.file);
        if (!adopted) return std::unexpected(adopted.error());
        if (*adopted) return {};
    }
    if (recently_modified(mtime)) {
        ++pass.waiting;
        return {};
    }
    if (!ws.folder) return {};
    if (server.file.version != change.base) return keep_conflict_copy(pass, change, server.file, false);

    const std::string name = std::string(file_name_of(rel));
    if (change.size > kMaxSyncBytes) {
        pass.problems.push_back(name + ": too big to sync");
        return {};
    }
    auto path = lf::local_entry_path(pass.app, change.id);
    if (!path) return store_failure(path.error());
    if (!*path) return {};
    auto content = open_upload_content(**path);
    if (!content && content.error() == kChangedWhileRead) {
        ++pass.waiting;
        return {};
    }
    if (!content && path_gone(**path)) return {};  // deleted since the scan: the next pass frees it
    if (!content) return store_failure(content.error());
    if (content->size > kMaxSyncBytes) {
        pass.problems.push_back(name + ": too big to sync");
        return {};
    }

    auto sent = upload_file(pass.requests, ws.id, *ws.folder, server.file.name, *content, change.id);
    if (!sent) {
        const SyncError& e = sent.error();
        if (ends_pass(e)) return std::unexpected(e);
        // Only the platform's refusal means the user may not change the file; anything else
        // (the storage, a lost link, a reply without what it should hold) is tried again.
        if (e.refused) return keep_conflict_copy(pass, change, server.file, true);
        if (changed_since_read(**path, *content)) ++pass.waiting;
        else pass.problems.push_back(name + ": not sent (" + problem_text(e.text) + ")");
        return {};
    }
    const std::string version = sent->version.value_or(change.base);
    if (auto r = lf::local_mark_synced_hashed(pass.app, change.id, version, stamp_of(*content)); !r)
        return store_failure(r.error());
    pass.handled.insert(change.id);
    pass.count_sent();
    pass.add_recent(rel, "sent");
    return {};
}

}  // namespace

SyncResult<void> send_local_changes(PassState& pass) {
    for (const auto& change : pass.changes) {
        if (pass.handled.contains(change.id)) continue;
        auto server = pass.server_files.find(change.id);
        if (server == pass.server_files.end()) continue;
        if (change.what == "changed") {
            if (auto r = send_changed_file(pass, change, server->second); !r) return r;
        } else if (change.what == "gone") {
            // Set aside as a conflict copy by a pass that ended before the platform's version
            // took its place: no deletion, the downloads of this pass fetch that version.
            auto aside = lf::local_entry_set_aside(pass.app, change.id);
            if (!aside) return store_failure(aside.error());
            if (*aside) continue;
            // A local deletion frees the local copy; the platform keeps the file.
            auto missing = lf::local_entry_missing(pass.app, change.id);
            if (!missing) return store_failure(missing.error());
            if (*missing)
                if (auto r = lf::local_mark_synced(pass.app, change.id, change.base); !r) return store_failure(r.error());
        }
    }
    return {};
}

namespace {

// Platform files by digest, for the search below; made once a pass, when a new file is sent.
using FilesBySha = std::unordered_map<std::string, std::vector<std::string>>;

FilesBySha files_by_sha(const ServerFiles& files) {
    FilesBySha out;
    for (const auto& [id, server] : files)
        if (!server.file.sha.empty()) out[server.file.sha].emplace_back(id);
    return out;
}

// A platform file of the file's workspace and place (or of no flow yet) with its digest and
// name that no entry records: this file's own upload by a pass that ended before it was
// recorded. Taking it keeps the file from being sent a second time.
std::optional<std::string> unrecorded_upload(PassState& pass, const FilesBySha& by_sha, const PathItemPlace& place,
                                             const std::string& sha, const std::string& name) {
    auto it = by_sha.find(sha);
    if (it == by_sha.end()) return std::nullopt;
    for (const auto& id : it->second) {
        const ServerFile& server = pass.server_files.at(id);
        if (server.workspace != place.workspace || pass.handled.contains(id)) continue;
        const auto& flows = server.file.flows;
        if (!flows.empty() && std::ranges::find(flows, place.flow) == flows.end()) continue;
        if (localstore::safe_file_name(server.file.name) != name) continue;
        auto status = lf::local_entry_status(pass.app, id);
        if (status && !*status) return id;
    }
    return std::nullopt;
}

SyncResult<void> place_in_flow(PassState& pass, const std::string& id, const PathItemPlace& place,
                               const std::string& name) {
    auto placed = post_json(pass.requests, "/api/sync/file",
                            json{{"op", "place"}, {"entry", id}, {"flow", place.flow}, {"item", place.item}});
    if (!placed && ends_pass(placed.error())) return std::unexpected(placed.error());
    if (!placed) pass.problems.push_back(name + ": sent, but could not be put in its flow");
    return {};
}

SyncResult<void> send_new_file(PassState& pass, const localstore::ScannedFile& file,
                               std::optional<FilesBySha>& by_sha) {
    if (recently_modified(file.mtime)) {
        ++pass.waiting;
        return {};
    }
    const std::string name = std::string(file_name_of(file.rel));
    auto place = place_of_path(pass.folders, file.rel);
    if (!place) {
        if (file.rel.find('/') == std::string::npos)
            pass.problems.push_back(name + ": put it in a workspace's folder to send it to Weftlane");
        return {};
    }
    if (file.size > kMaxSyncBytes) {
        pass.problems.push_back(name + ": too big to sync");
        return {};
    }
    const SWorkspace& ws = pass.state.workspaces[place->workspace];
    if (!ws.folder) return {};

    auto path = lf::local_rel_path(pass.app, file.rel);
    if (!path) return store_failure(path.error());
    auto content = open_upload_content(*path);
    if (!content && content.error() == kChangedWhileRead) {
        ++pass.waiting;
        return {};
    }
    if (!content && path_gone(*path)) return {};  // deleted since the scan: nothing to send
    if (!content) return store_failure(content.error());
    // The scan's look can be older than the wait for the platform's tree: the time the file
    // has now decides whether it was saved a moment ago.
    if (recently_modified(content->mtime_ns / 1'000'000'000)) {
        ++pass.waiting;
        return {};
    }
    if (content->size > kMaxSyncBytes) {
        pass.problems.push_back(name + ": too big to sync");
        return {};
    }

    if (!by_sha) by_sha = files_by_sha(pass.server_files);
    if (auto id = unrecorded_upload(pass, *by_sha, *place, content->sha256, name)) {
        const SFile& known = pass.server_files.at(*id).file;
        if (!place->flow.empty() && known.flows.empty())
            if (auto r = place_in_flow(pass, *id, *place, name); !r) return r;
        if (auto r = lf::local_record_entry(pass.app, *id, file.rel, known.version, stamp_of(*content), ws.id,
                                            place->flow, place->item);
            !r)
            return store_failure(r.error());
        pass.handled.insert(*id);
        return {};
    }

    auto sent = upload_file(pass.requests, ws.id, *ws.folder, name, *content, std::nullopt);
    if (!sent) {
        const SyncError& e = sent.error();
        if (ends_pass(e)) return std::unexpected(e);
        if (changed_since_read(*path, *content)) ++pass.waiting;
        else pass.problems.push_back(name + ": not sent (" + problem_text(e.text) + ")");
        return {};
    }
    if (!place->flow.empty())
        if (auto r = place_in_flow(pass, sent->entry_id, *place, name); !r) return r;
    if (auto r = lf::local_record_entry(pass.app, sent->entry_id, file.rel, sent->version, stamp_of(*content), ws.id,
                                        place->flow, place->item);
        !r)
        return store_failure(r.error());
    pass.handled.insert(sent->entry_id);
    pass.count_sent();
    pass.add_recent(file.rel, "sent");
    return {};
}

}  // namespace

SyncResult<void> send_new_files(PassState& pass) {
    std::optional<FilesBySha> by_sha;
    for (const auto& file : pass.new_files)
        if (auto r = send_new_file(pass, file, by_sha); !r) return r;
    return {};
}

std::vector<std::string> workspace_ids(const SState& state) {
    std::vector<std::string> ids;
    ids.reserve(state.workspaces.size());
    for (const auto& ws : state.workspaces) ids.push_back(ws.id);
    return ids;
}

}  // namespace wl::sync
