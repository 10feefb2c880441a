/*
 * Carries the parts of the store's lock holder that run outside a page's or the sync's own call,
 * and a few small reads and settings. Two quiet timers end in jobs that take the same lock as
 * with_store: one folds the journal into the record file, the other flushes waiting journal lines.
 * Closing stops both and folds once more. The settings change the manifest in memory first and
 * then save it.
 */
#include "localfiles/local.h"

#include "framework/log.h"

namespace wl::localfiles {

using localstore::LocalStore;

Local::~Local() {
    quiet_.stop();
    flush_quiet_.stop();
    (void)store_.with([](std::optional<LocalStore>& slot) {
        if (!slot) return;
        if (auto r = localstore::flush_record(*slot); !r) fw::log_line("cannot fold the record: " + r.error());
    });
}

// Asks about visible_root and not root, since root may already hold the filter's backing path from
// an earlier operation. When the filter goes, the answer changes and root follows it.
void Local::follow_reach(LocalStore& s) {
    if (!reach_) return;
    if (auto now = reach_(s.visible_root); now != s.root) s.root = std::move(now);
}

void Local::fold_when_quiet() { quiet_.after(localstore::journal_folding().idle_fold); }

// Does not pass through with_store, so it follows the reach itself: the filter may have come or
// gone since the last operation.
void Local::fold_now_quiet() {
    (void)store_.with([this](std::optional<LocalStore>& slot) {
        if (!slot) return;
        try {
            follow_reach(*slot);
            // A failure is logged once: the next saved change tries again, and so does closing.
            if (auto r = localstore::flush_record(*slot); !r) fw::log_line("cannot fold the record: " + r.error());
        } catch (const std::exception& e) {
            // A fold changes the store only once its files are written: nothing half-done to
            // break the lock for.
            fw::log_line(std::string("cannot fold the record: ") + e.what());
        }
    });
}

void Local::flush_when_quiet() { flush_quiet_.after(localstore::journal_batching().age); }

void Local::flush_now_quiet() {
    (void)store_.with([](std::optional<LocalStore>& slot) {
        if (!slot) return;
        if (auto r = localstore::flush_journal(*slot); !r) fw::log_line("cannot flush the record's journal: " + r.error());
    });
}

std::expected<void, std::string> with_store_set_limit(Local& l, std::uint64_t bytes) {
    return l.with_store([&](LocalStore& s) -> std::expected<void, std::string> {
        {
            // The braces end the change scope before the save starts, so the scope covers the
            // assignment alone.
            localstore::ChangeScope change(s);
            s.manifest.limit = bytes;
        }
        return localstore::save_manifest(s);
    });
}

std::expected<std::uint32_t, std::string> with_store_layout(Local& l) {
    return l.with_store([](LocalStore& s) -> std::expected<std::uint32_t, std::string> { return s.manifest.layout; });
}

std::expected<void, std::string> with_store_set_layout(Local& l) {
    return l.with_store([](LocalStore& s) -> std::expected<void, std::string> {
        {
            localstore::ChangeScope change(s);
            s.manifest.layout = localstore::current_layout;
        }
        return localstore::save_manifest(s);
    });
}

std::expected<std::filesystem::path, std::string> with_store_root(Local& l) {
    return l.with_store(
        [](LocalStore& s) -> std::expected<std::filesystem::path, std::string> { return s.visible_root; });
}

std::expected<bool, std::string> with_store_on_demand_active(Local& l) {
    // Tells whether hooks are attached to the store, which is not the same question as where the
    // reach now points.
    return l.with_store([](LocalStore& s) -> std::expected<bool, std::string> { return s.hooks != nullptr; });
}

}  // namespace wl::localfiles
