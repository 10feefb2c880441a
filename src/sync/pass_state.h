#pragma once
// What the phases of one sync pass share: the platform's state as read at the start, the
// indexes built from it, what the local scan found, and the pass's counters and problems.
// Made at the start of run_sync_pass and dropped at its end; nothing of it survives a pass.
// Each phase returns an error only when the pass must end; everything else it finds is a
// problem line or a counter here.
#include "config/desktop_texts.h"
#include "localstore/changes.h"
#include "localstore/scan.h"
#include "sync/config.h"
#include "sync/exchange.h"
#include "sync/pass.h"
#include "sync/places.h"
#include "sync/requests.h"
#include "sync/server_state.h"
#include "sync/status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fw {
class StateRegistry;
}

namespace wl::sync {

struct Sync;

// Whose copy a conflict copy is when the user has no name: "notes (this computer's copy).txt".
inline constexpr std::string_view kNamelessCopyOwner = config::desktop_text("sync.copy_owner");

struct ServerFile {
    std::size_t workspace = 0;  // index in the state's workspaces
    const SFile& file;          // in the state the index was built from
};
// By platform file id; a later workspace that lists the same id replaces the earlier one.
// Keys and files point into the state, which must outlive the index and stay unchanged: a
// copy of every file record would double what the largest reply of a pass holds.
using ServerFiles = std::unordered_map<std::string_view, ServerFile>;
ServerFiles build_server_files(const SState& state);

// A path relative to the sync folder, split at its last slash.
inline std::string_view file_name_of(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}
inline std::string_view folder_of(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// One bit for each listing of a platform file: the workspaces' files in the order the state
// lists them, so a file listed in two workspaces has a bit for each.
class ListingMarks {
public:
    // Room for every listing of the state, none marked.
    void size_for(const SState& state);
    void clear();
    void mark(std::size_t workspace, std::size_t index);
    bool marked(std::size_t workspace, std::size_t index) const;

private:
    std::vector<std::size_t> first_;  // by workspace: the bit of its first file
    std::vector<bool> bits_;
};

// A watch of the record's changes for the pass's life (localstore::watch_changes). A watch
// that could not begin answers every question with "changed".
class WatchedChanges {
public:
    explicit WatchedChanges(fw::StateRegistry& app);
    ~WatchedChanges();
    WatchedChanges(const WatchedChanges&) = delete;
    WatchedChanges& operator=(const WatchedChanges&) = delete;

    bool running() const { return number_ != 0; }
    // Whether the entry of `id` may have changed since the watch began.
    bool changed(const std::string& id) const;
    // Whether any entry may have.
    bool anything_changed() const;

private:
    fw::StateRegistry& app_;
    std::uint64_t number_ = 0;
};

struct PassState {
    PassState(fw::StateRegistry& app, Sync& sync, const RequestContext& requests, const Config& config)
        : app(app), sync(sync), requests(requests), config(config) {}
    PassState(const PassState&) = delete;
    PassState& operator=(const PassState&) = delete;

    fw::StateRegistry& app;          // the local store's accessors take it
    Sync& sync;                      // counts, recent lines, notifications
    const RequestContext& requests;  // every request of the pass
    const Config& config;            // the cycle's copy

    SState state;
    PlaceFolders folders;  // points into `state`
    std::string copy_owner{kNamelessCopyOwner};
    bool on_demand = false;
    std::vector<SyncPlace> places;
    ServerFiles server_files;

    // The local scan, as the later phases leave it: local moves take the claimed paths out
    // of `new_files`, conflicts append their copies to it.
    std::vector<localstore::LocalChange> changes;
    std::vector<localstore::ScannedFile> new_files;
    // What the scan found of each recorded file; the downloads' questions take it for the
    // files no phase has acted on since.
    localstore::SeenFiles seen;
    // path -> SHA-256 of a new file's content, read at most once a pass; empty: unreadable.
    std::unordered_map<std::string, std::string> content_hashes;

    std::vector<std::string> problems;
    std::uint32_t sent = 0;
    std::uint32_t fetched = 0;
    std::uint32_t waiting = 0;
    // Ids sent, moved or uploaded by an earlier phase; the platform-side phases skip them.
    std::unordered_set<std::string> handled;
    // Ids of all entries when the platform-side phase began; a platform file without an
    // entry whose id is here is not fetched.
    std::unordered_set<std::string> listed_entries;
    // The listings whose file the platform-side phase found settled: recorded at the listed
    // version, kept here and found by the scan as recorded, nothing to follow. The downloads
    // pass them over unless their entry changed since `watch` began, without asking the
    // store about each one again.
    ListingMarks settled_files;
    std::optional<WatchedChanges> watch;

    // Each changes the status at once and shows it at most every `status_every`: a first
    // sync of many small files would spend more on copying and showing the whole status
    // than on the files.
    void count_sent();
    void count_fetched();
    void add_recent(const std::string& rel, const std::string& what);
    // Shows what the calls above changed and is not shown yet; the end of each phase calls it.
    void show_status();

private:
    void status_changed();
    bool status_unshown_ = false;
    std::optional<std::chrono::steady_clock::time_point> status_shown_;
};

// The ids of the state's workspaces, in its order.
std::vector<std::string> workspace_ids(const SState& state);

// The phases in the order the pass runs them. Each ends the pass only through its error.
SyncResult<void> refresh_entry_places(PassState& pass);  // before the scan
SyncResult<void> migrate_layout(PassState& pass);        // before the scan
SyncResult<void> follow_local_moves(PassState& pass);
SyncResult<void> send_local_changes(PassState& pass);    // changed and gone known files
SyncResult<void> send_new_files(PassState& pass);        // new files, then conflict copies
SyncResult<void> follow_platform(PassState& pass);       // removals, renames, moves
SyncResult<void> fetch_files(PassState& pass);           // downloads, online-only entries

// The pass itself, for the cycle.
SyncResult<PassSummary> run_sync_pass(PassContext& context, const Config& config);

}  // namespace wl::sync
