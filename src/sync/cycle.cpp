#include "sync/sync.h"

#include "platform/cloud_files.h"

#include <cstdio>
#include <exception>

namespace wl::sync {

namespace {

// Clears the running flag on every way out of the pass, a thrown one included: a flag left
// set would stop every later cycle and make a folder change wait for ever.
struct RunningFlag {
    std::atomic<bool>& flag;
    ~RunningFlag() { flag.store(false); }
};

SyncResult<PassSummary> run_pass_once(Sync& sync, const Config& config) {
    PassContext ctx;
    ctx.sync = &sync;
    ctx.states = sync.links.states;
    if (sync.links.base_url) ctx.base = sync.links.base_url();
    ctx.key = config.key;
    // The pass's own files, never through files on demand's filter.
    if (auto root = sync_root(sync.config)) ctx.store_folder = platform::cf::backing_path(*root) / ".weftlane";
    // Without a way to the platform there is nothing a pass could reach.
    if (!sync.links.make_agent || !sync.links.run_pass) return std::unexpected(SyncError::offline());
    ctx.agent = sync.links.make_agent(AgentTimeouts{});
    if (!ctx.agent) return std::unexpected(SyncError::offline());
    return sync.links.run_pass(ctx, config);
}

}  // namespace

bool run_sync_cycle(Sync& sync) {
    auto copied = sync.config.config.with([](Config& c) { return c; });
    if (!copied) return false;  // a broken configuration cell: nothing can be done
    const Config config = std::move(*copied);
    if (SYNC_HOLD.load()) return false;
    if (config.paused) {
        publish_sync_status(sync, [](SyncStatus& s) { s.state = "paused"; });
        return false;
    }
    if (config.key.empty()) {
        publish_sync_status(sync, [](SyncStatus& s) { s.state = "needs_key"; });
        return false;
    }
    if (sync.running.exchange(true)) return false;
    // A folder change sets the hold and then waits for this flag to clear: looking at the
    // hold again once the flag is up closes the gap in which both would go ahead.
    if (SYNC_HOLD.load()) {
        sync.running.store(false);
        return false;
    }

    SyncResult<PassSummary> result = std::unexpected(SyncError::offline());
    {
        RunningFlag clear{sync.running};
        publish_sync_status(sync, [](SyncStatus& s) {
            s.state = "syncing";
            s.sent = 0;
            s.fetched = 0;
        });
        try {
            result = run_pass_once(sync, config);
        } catch (const std::exception& e) {
            const std::string what = *e.what() ? e.what() : "unexpected error";
            const std::string line = "[weftlane] sync pass stopped: " + what + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            result = std::unexpected(SyncError::failed(what));
        } catch (...) {
            std::fputs("[weftlane] sync pass stopped: unexpected error\n", stderr);
            result = std::unexpected(SyncError::failed("unexpected error"));
        }
    }
    publish_sync_status(sync, [](SyncStatus& s) { s.current.reset(); });

    if (!result) {
        const SyncError& err = result.error();
        switch (err.kind) {
        case SyncError::Kind::Offline: mark_sync_offline(sync); return false;
        case SyncError::Kind::NeedsKey:
            // Only the key this pass was refused with goes: a key handed over meanwhile is
            // a new one and gets its own chance in the next cycle.
            (void)sync.config.config.with([&](Config& c) {
                if (c.key != config.key) return;
                c.key.clear();
                save_sync_config(sync.config.paths(), c);
            });
            mark_sync_needs_key(sync);
            return false;
        case SyncError::Kind::Failed: mark_sync_failed(sync, err.text); return false;
        }
        return false;
    }
    PassSummary& summary = *result;
    publish_sync_status(sync, [&](SyncStatus& s) {
        s.state = "idle";
        s.last_ok = unix_seconds_now();
        s.last_error.reset();
        s.sent = summary.sent;
        s.fetched = summary.fetched;
        s.waiting = summary.waiting;
        s.problems = summary.problems;
        s.places = summary.places;
    });
    return summary.waiting != 0;
}

}  // namespace wl::sync
