/*
 * Runs folder sync: one thread repeats run_sync_cycle, woken by a kick or by its deadline, while
 * commands and the folder watcher send the kicks through one channel. start_sync builds this in
 * order: configuration, kick sender, files on demand, watcher, thread. Sync::stop ends the watcher
 * before the thread. Status changes are made under the status cell's lock, and a copy is then
 * shown on the tray, in the menu and in the pages with that lock released. The links must be set
 * before the thread starts, since it reads them without a lock.
 */
#include "sync/sync.h"

#include "framework/app.h"
#include "localstore/fsutil.h"
#include "platform/cloud_files.h"
#include "sync/watcher.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace wl::sync {

namespace {

// Returns only when the channel is closed, either during the wait or during the settling pause. A
// passed deadline skips the pause and goes straight to a cycle.
void run_sync_thread(KickReceiver rx, Sync& sync) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + sync.timings.first;
    for (;;) {
        auto woken = rx.wait_until(deadline);
        if (woken == KickReceiver::Woken::closed) return;
        if (woken == KickReceiver::Woken::kick) {
            // A burst of kicks (a copy of many files, an editor's save) settles into one cycle.
            if (!rx.pause(sync.timings.settle)) return;
            // Drained before the cycle and not after it: a kick sent while the cycle runs may
            // concern a file the pass has already gone by, so it must not be discarded.
            rx.drain();
        }
        const bool more = run_sync_cycle(sync);
        // Counted from the end of the cycle, so a long pass does not eat into the delay: by
        // default 7 seconds with files waiting, otherwise 120.
        deadline = clock::now() + (more ? sync.timings.more : sync.timings.idle);
    }
}

}  // namespace

// Each Sync copies these values when it is constructed; a later change here does not reach one
// that already exists.
Timings& default_timings() {
    static Timings t;
    return t;
}

Sync::Sync(SyncPaths paths) : config(std::move(paths)) {}

Sync::~Sync() {
    // The watcher's thread and the sync thread both use this state: they end before it does.
    stop();
}

// The watcher goes first because its callback holds a sender of its own and could still kick. Each
// step accepts that there is nothing to end, so the destructor may follow an explicit stop. Not to
// be called from the sync thread, which would then join itself.
void Sync::stop() {
    stop_folder_watcher(*this);
    (void)kick.with([](std::optional<KickSender>& k) { k.reset(); });
    stop_thread();
}

void Sync::stop_thread() {
    std::lock_guard l(thread_m_);
    // Closing comes before the join: the thread leaves its loop only on a closed channel, so the
    // join would otherwise not return. A cycle under way is finished first.
    if (channel_) channel_->close();
    if (thread_.joinable()) thread_.join();
    channel_.reset();
}

void Sync::start_thread(KickReceiver rx, KickChannel channel) {
    // Ends an earlier thread, since assigning to a joinable std::thread terminates the program.
    // Called before the lock is taken because stop_thread locks the same non-recursive mutex.
    stop_thread();
    std::lock_guard l(thread_m_);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { run_sync_thread(std::move(rx), *this); });
    // Stored only once the thread exists; if std::thread throws, channel_ stays empty.
    channel_ = std::move(channel);
}

std::expected<std::filesystem::path, std::string> sync_root(fw::App& app) {
    auto state = app.state<Sync>();
    if (!state) return std::unexpected("not available");
    // Callers may ask before start_sync has loaded the configuration.
    state->config.ensure_loaded();
    return sync_root(state->config);
}

void kick_sync(Sync& sync) {
    (void)sync.kick.with([](std::optional<KickSender>& k) {
        // The cell is empty before start_sync and after stop, and a kick then does nothing.
        if (k) (void)k->send();
    });
}

void kick_sync(fw::App& app) {
    if (auto s = app.state<Sync>()) kick_sync(*s);
}

namespace {

// A template so that whatever the status cell's `with` returns can be passed on. Without a tray
// icon the menu entries and the pages are still updated.
template <class Copy>
void show_status_copy(Sync& sync, const Copy& copy) {
    if (!copy) return;
    const std::string tip = sync_tooltip(*copy);
    if (auto tray = fw::find_tray(kTrayIconId)) {
        tray->set_tooltip(tip);
        std::optional<fw::TrayPicture> icon;
        if (sync.links.default_icon) icon = sync.links.default_icon();
        // With no default icon there is no picture either, and the tray keeps the one it has.
        if (auto picture = tray_icon_with_dot(icon, sync_dot_colour(*copy))) (void)tray->set_picture(std::move(*picture));
    }
    (void)sync.menu_items.with([&](MenuItems& m) {
        if (!m.line || !m.pause) return;
        m.line->set_text(sync_menu_line(tip));
        // The entry names what choosing it will do, so it is the opposite of the current state.
        m.pause->set_text(copy->state == "paused" ? "Resume folder sync" : "Pause folder sync");
    });
    if (sync.links.emit) sync.links.emit(status_json(*copy));
}

}  // namespace

void publish_sync_status(Sync& sync, const std::function<void(SyncStatus&)>& change) {
    // The lambda returns the record by value, so the copy is made under the lock and the slower
    // showing works on that copy after `with` has returned.
    show_status_copy(sync, sync.status.with([&](SyncStatus& s) {
        change(s);
        return s;
    }));
}

void change_sync_status(Sync& sync, const std::function<void(SyncStatus&)>& change) {
    (void)sync.status.with([&](SyncStatus& s) { change(s); });
}

void show_sync_status(Sync& sync) {
    show_status_copy(sync, sync.status.with([](SyncStatus& s) { return s; }));
}

void mark_sync_offline(Sync& sync) {
    publish_sync_status(sync, [](SyncStatus& s) { s.state = "offline"; });
}

void mark_sync_needs_key(Sync& sync) {
    publish_sync_status(sync, [](SyncStatus& s) { s.state = "needs_key"; });
}

void mark_sync_failed(Sync& sync, const std::string& text) {
    publish_sync_status(sync, [&](SyncStatus& s) {
        // Failure has no state of its own: idle together with last_error is what makes
        // sync_dot_colour choose kDotAttention.
        s.state = "idle";
        s.last_error = text;
    });
}

void add_sync_recent(Sync& sync, const std::string& rel, const std::string& what) {
    publish_sync_status(sync, [&](SyncStatus& s) { add_recent_item(s, rel, what); });
}

void set_sync_counts(Sync& sync, std::uint32_t sent, std::uint32_t fetched) {
    publish_sync_status(sync, [&](SyncStatus& s) {
        s.sent = sent;
        s.fetched = fetched;
    });
}

void start_folder_watcher(Sync& sync) {
    auto sender = sync.kick.with([](std::optional<KickSender>& k) { return k; });
    // The first test is for the result of `with`, the second for the sender in the cell.
    // start_sync has to fill that cell before this call, or no watcher is made.
    if (!sender || !*sender) return;
    auto folder = sync_root(sync.config);
    if (!folder) return;
    // Under files on demand's filter the real folder is watched: the client's own writes and
    // the fills go there, and a folder made through the filter is watched where it really is.
    const std::filesystem::path root = platform::cf::backing_path(*folder);
    (void)localstore::create_folders(root);  // a folder that cannot be made cannot be watched either
    // The callback owns its copies of the sender and the path, so it does not reach into Sync from
    // the watcher's thread.
    auto made = FolderWatcher::create([kick = **sender, root](const WatchResult& r) {
        watch_event_filter(r, kick, root);
    });
    if (!made) return;
    // The new watcher goes into the cell only once it is watching; a failure up to here leaves the
    // cell as it was.
    if (!(*made)->watch(root)) return;
    std::unique_ptr<FolderWatcher> old;
    (void)sync.watcher.with([&](std::unique_ptr<FolderWatcher>& w) {
        old = std::move(w);
        w = std::move(*made);
    });
    // The old watcher's thread is joined here, outside the cell's lock.
}

bool stop_folder_watcher(Sync& sync) {
    std::unique_ptr<FolderWatcher> old;
    (void)sync.watcher.with([&](std::unique_ptr<FolderWatcher>& w) { old = std::move(w); });
    return old != nullptr;  // its thread is joined on the way out, outside the cell's lock
}

std::expected<void, std::string> start_sync(Sync& sync) {
    sync.config.ensure_loaded();
    KickChannel channel;
    std::optional<KickSender> own(std::in_place, channel.queue);
    (void)sync.kick.with([&](std::optional<KickSender>& k) {
        k.reset();
        k.emplace(*own);
    });
    auto on_demand = sync.config.config.with([](Config& c) { return c.on_demand; });
    if (on_demand && *on_demand && sync.links.start_on_demand) {
        // A failure here does not stop the start: its text goes into last_error and the sync
        // carries on.
        if (auto started = sync.links.start_on_demand(); !started) {
            publish_sync_status(sync, [&](SyncStatus& s) {
                s.last_error = "Files on demand could not start: " + started.error();
            });
        }
    }
    // After files on demand, whose filter decides which folder is the real one to watch.
    start_folder_watcher(sync);
    try {
        // The receiver and the stored channel share one queue, which is how stop_thread can wake
        // the thread by closing its copy.
        sync.start_thread(KickReceiver(channel.queue), channel);
    } catch (const std::system_error& e) {
        return std::unexpected("failed to spawn thread: " + base::os_error_text(e.code().value()));
    }
    own.reset();  // the kick cell and the watcher hold the other senders
    return {};
}

void link_app(Sync& sync, fw::App& app) {
    fw::App* a = &app;
    sync.links.states = &app.states();
    // A link that is already set is kept, so a caller can supply its own before this. The lambdas
    // hold a plain pointer, so the application must outlive their use.
    if (!sync.links.emit) sync.links.emit = [a](const fw::Json& status) { a->emit("wl-sync", status); };
    if (!sync.links.default_icon) sync.links.default_icon = [a] { return a->default_window_icon(); };
}

std::expected<void, std::string> start_sync(fw::App& app) {
    auto state = app.state<Sync>();
    if (!state) return std::unexpected("not available");
    // Before start_sync, because publishing and the new thread both use the links.
    link_app(*state, app);
    return start_sync(*state);
}

}  // namespace wl::sync
