#include "sync/pass_state.h"

#include "config/desktop_texts.h"
#include "framework/log.h"
#include "localfiles/accessors.h"
#include "sync/sync.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace wl::sync {

ServerFiles build_server_files(const SState& state) {
    ServerFiles files;
    std::size_t count = 0;
    for (const auto& ws : state.workspaces) count += ws.files.size();
    files.reserve(count);
    for (std::size_t w = 0; w < state.workspaces.size(); ++w)
        for (const auto& f : state.workspaces[w].files) {
            auto [at, fresh] = files.try_emplace(f.id, ServerFile{w, f});
            if (!fresh) {
                files.erase(at);
                files.try_emplace(f.id, ServerFile{w, f});
            }
        }
    return files;
}

void ListingMarks::size_for(const SState& state) {
    first_.clear();
    first_.reserve(state.workspaces.size());
    std::size_t n = 0;
    for (const auto& w : state.workspaces) {
        first_.push_back(n);
        n += w.files.size();
    }
    bits_.assign(n, false);
}

void ListingMarks::clear() {
    first_.clear();
    bits_.clear();
}

void ListingMarks::mark(std::size_t workspace, std::size_t index) {
    if (workspace < first_.size() && first_[workspace] + index < bits_.size()) bits_[first_[workspace] + index] = true;
}

bool ListingMarks::marked(std::size_t workspace, std::size_t index) const {
    return workspace < first_.size() && first_[workspace] + index < bits_.size() && bits_[first_[workspace] + index];
}

WatchedChanges::WatchedChanges(fw::StateRegistry& app) : app_(app) {
    if (auto n = localfiles::local_watch_changes(app_)) number_ = *n;
}

WatchedChanges::~WatchedChanges() {
    if (number_ != 0) (void)localfiles::local_end_watch(app_, number_);
}

bool WatchedChanges::changed(const std::string& id) const {
    if (number_ == 0) return true;
    auto r = localfiles::local_changed_since_watch(app_, number_, id);
    return !r || *r;
}

bool WatchedChanges::anything_changed() const {
    if (number_ == 0) return true;
    auto r = localfiles::local_anything_changed_since_watch(app_, number_);
    return !r || *r;
}

void PassState::count_sent() {
    ++sent;
    change_sync_status(sync, [&](SyncStatus& s) {
        s.sent = sent;
        s.fetched = fetched;
    });
    status_changed();
}

void PassState::count_fetched() {
    ++fetched;
    change_sync_status(sync, [&](SyncStatus& s) {
        s.sent = sent;
        s.fetched = fetched;
    });
    status_changed();
}

void PassState::add_recent(const std::string& rel, const std::string& what) {
    change_sync_status(sync, [&](SyncStatus& s) { add_recent_item(s, rel, what); });
    status_changed();
}

void PassState::status_changed() {
    status_unshown_ = true;
    // The first change shows at once: a pass's first file is seen without delay.
    if (!status_shown_ || std::chrono::steady_clock::now() - *status_shown_ >= sync.timings.status_every) show_status();
}

void PassState::show_status() {
    if (!status_unshown_) return;
    status_unshown_ = false;
    show_sync_status(sync);
    status_shown_ = std::chrono::steady_clock::now();
}

namespace {

// The first run of characters outside Unicode's White_Space of the user's name, else the
// computer.
std::string copy_owner_of(const std::optional<std::string>& name) {
    if (!name) return std::string(kNamelessCopyOwner);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name->data());
    const auto n = static_cast<std::int32_t>(name->size());
    std::int32_t i = 0, start = -1;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, n, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (!space && start < 0) start = at;
        if (space && start >= 0) return name->substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
    if (start < 0) return std::string(kNamelessCopyOwner);
    return name->substr(static_cast<std::size_t>(start));
}

// Folds what the phase recorded into manifest.json, so that a crash in a later phase
// replays as little as possible.
SyncResult<void> end_phase(PassState& pass) {
    pass.show_status();
    // Every change is in the journal already: a failed fold costs nothing but its retry.
    if (auto r = localfiles::local_flush_record(pass.app); !r) fw::log_line("cannot fold the record: " + r.error());
    return {};
}

// The pass's saves flush the record's journal by batches; whatever way the pass ends, what
// waits is flushed before it returns.
class BatchedFlushes {
public:
    explicit BatchedFlushes(fw::StateRegistry& app) : app_(app) {
        if (auto r = localfiles::local_set_batch_flushes(app_, true); !r)
            fw::log_line("cannot batch the record's flushes: " + r.error());
    }
    ~BatchedFlushes() {
        if (auto r = localfiles::local_set_batch_flushes(app_, false); !r)
            fw::log_line("cannot flush the record's journal: " + r.error());
    }
    BatchedFlushes(const BatchedFlushes&) = delete;
    BatchedFlushes& operator=(const BatchedFlushes&) = delete;

private:
    fw::StateRegistry& app_;
};

// A scan made on a thread of its own while the pass waits for the platform's tree.
class EarlyScan {
public:
    using Scanned = decltype(localfiles::local_scan(std::declval<fw::StateRegistry&>()));

    EarlyScan() = default;
    EarlyScan(const EarlyScan&) = delete;
    EarlyScan& operator=(const EarlyScan&) = delete;
    ~EarlyScan() { finish(); }

    void begin(fw::StateRegistry& app) {
        watch_.emplace(app);
        if (!watch_->running()) return;
        try {
            walk_ = std::thread([this, &app] {
                try {
                    scanned = localfiles::local_scan(app, &seen, true);
                } catch (...) {
                    scanned.reset();  // scanned at its place instead
                }
            });
        } catch (...) {
            // no thread to spare: scanned at its place
        }
    }

    void finish() {
        if (walk_.joinable()) walk_.join();
    }

    // Whether the scan stands for one made now: it was made, nothing in the record changed
    // since it began, and no placeholder upkeep ran after it.
    bool holds(bool on_demand) const {
        return !walk_.joinable() && scanned && *scanned && !on_demand && watch_ && !watch_->anything_changed();
    }

    // Ends the watch, before the pass begins its own.
    void end() {
        finish();
        watch_.reset();
    }

    std::optional<Scanned> scanned;
    localstore::SeenFiles seen;

private:
    std::optional<WatchedChanges> watch_;
    std::thread walk_;
};

// Runs one phase, then folds the record.
template <class Phase>
SyncResult<void> run_phase(PassState& pass, Phase&& phase) {
    if (auto r = phase(pass); !r) return r;
    return end_phase(pass);
}

}  // namespace

SyncResult<PassSummary> run_sync_pass(PassContext& context, const Config& config) {
    if (!context.sync || !context.states || !context.agent) return std::unexpected(SyncError::offline());
    Sync& sync = *context.sync;
    fw::StateRegistry& app = *context.states;
    RequestContext requests{context.base, context.key, context.store_folder, *context.agent};
    requests.set_current = [&sync](std::optional<std::string> text) {
        publish_sync_status(sync, [&](SyncStatus& s) { s.current = std::move(text); });
    };

    // The folder is walked while the platform's tree is fetched: with nothing changed, each
    // takes about as long as the other. The walk stands for the scan below only where no
    // placeholder upkeep runs before it and no entry changed since it began; the steps before
    // the scan move entries to follow the platform, and another thread may change one too.
    // Whose folder it is is not known yet: only a folder synchronised before is walked (the
    // store's opening makes the folder where there is none), and the walk touches no file.
    EarlyScan early;
    std::error_code no_folder;
    if (!context.store_folder.empty() && std::filesystem::is_directory(context.store_folder, no_folder))
        if (auto on_demand = localfiles::local_on_demand_active(app); on_demand && !*on_demand) early.begin(app);

    // 1, 2: the platform's whole tree, and whose it is.
    auto state = fetch_sync_state(requests);
    early.finish();
    if (!state) return std::unexpected(state.error());
    if (!config.user_id.empty() && config.user_id != state->user.id)
        return std::unexpected(SyncError::failed(std::string(wl::config::desktop_text("sync.other_person"))));

    PassState pass(app, sync, requests, config);
    pass.state = std::move(*state);
    // 3, 4
    pass.folders = build_place_folders(pass.state);
    pass.copy_owner = copy_owner_of(pass.state.user.name);

    // 5: placeholder upkeep runs before anything looks at the files.
    auto on_demand = localfiles::local_on_demand_active(app);
    if (!on_demand) return std::unexpected(SyncError::failed(on_demand.error()));
    pass.on_demand = *on_demand;
    const BatchedFlushes batched(app);
    if (pass.on_demand && sync.links.on_demand.placeholder_sweep) sync.links.on_demand.placeholder_sweep(app);

    // 6, 7
    pass.server_files = build_server_files(pass.state);
    pass.places = build_places(pass.state, config);

    // 8, 9
    if (auto r = run_phase(pass, refresh_entry_places); !r) return std::unexpected(r.error());
    if (auto r = run_phase(pass, migrate_layout); !r) return std::unexpected(r.error());

    // 10. The first scan of the store also removes the part files of downloads cut short by
    // the end of an earlier run.
    const bool early_holds = early.holds(pass.on_demand);
    auto scanned = early_holds ? std::move(*early.scanned) : localfiles::local_scan(app, &pass.seen);
    early.end();
    if (!scanned) return std::unexpected(SyncError::failed(scanned.error()));
    if (early_holds) {
        pass.seen = std::move(early.seen);
        if (auto r = localfiles::local_finish_scan(app); !r) return std::unexpected(SyncError::failed(r.error()));
    }
    pass.changes = std::move(scanned->first);
    pass.new_files = std::move(scanned->second);
    if (auto r = end_phase(pass); !r) return std::unexpected(r.error());

    // 11 to 15
    for (auto phase : {follow_local_moves, send_local_changes, send_new_files, follow_platform, fetch_files})
        if (auto r = run_phase(pass, phase); !r) return std::unexpected(r.error());

    // 16
    PassSummary summary;
    summary.problems = std::move(pass.problems);
    summary.places = std::move(pass.places);
    summary.sent = pass.sent;
    summary.fetched = pass.fetched;
    summary.waiting = pass.waiting;
    return summary;
}

}  // namespace wl::sync
