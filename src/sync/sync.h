#pragma once
// The managed state of folder sync, one object for the whole run, and the engine's entry
// points. Each cell has its own lock, so a command reading the configuration never waits on
// the tray's items, and none is held across network traffic.
#include "framework/guarded.h"
#include "framework/invoke.h"
#include "framework/tray.h"
#include "sync/config.h"
#include "sync/kick.h"
#include "sync/pass.h"
#include "sync/status.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fw {
class App;
class StateRegistry;
}

namespace wl::sync {

class FolderWatcher;

// The tray's two sync entries: the status line and the pause switch, which the status
// publication rewrites. Empty until the tray is built (and for good without a tray host).
struct MenuItems {
    std::optional<fw::MenuItem> line;
    std::optional<fw::MenuItem> pause;
};

// Every delay of the sync thread, in one place so that tests can shorten them.
struct Timings {
    std::chrono::steady_clock::duration first = std::chrono::seconds(3);  // start to first cycle
    std::chrono::steady_clock::duration more = std::chrono::seconds(7);   // after a cycle with files waiting
    std::chrono::steady_clock::duration idle = std::chrono::seconds(120);  // after any other cycle
    std::chrono::steady_clock::duration settle = std::chrono::seconds(4);  // from a kick to its cycle
    // The least time between two showings of a pass's counts and recent files.
    std::chrono::steady_clock::duration status_every = std::chrono::milliseconds(100);
};
// What a sync state takes when it is made. Tests change it before setup runs.
Timings& default_timings();

// The id of the tray icon that shows the status.
inline constexpr const char* kTrayIconId = "weftlane";

// What the engine reaches beyond its own state. Set before start_sync; the sync thread only
// reads them. Empty ones mean: nothing to show on (tests), or no way to the platform yet.
// What a pass asks of files on demand while it runs; empty ones: files on demand is off.
struct OnDemandPassLinks {
    // The store's placeholder sweep, run on the sync thread; the fills it starts run on
    // threads of their own that the pass does not wait for.
    std::function<void(fw::StateRegistry& states)> placeholder_sweep;
    // The path back when it is an online-only placeholder (no content here), else none.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& file)> online_only_path;
    std::function<std::expected<void, std::string>(const std::filesystem::path& file, std::uint64_t size,
                                                   std::int64_t mtime, bool dehydrate)>
        update_placeholder;
};

struct SyncLinks {
    fw::StateRegistry* states = nullptr;
    std::function<void(const fw::Json& status)> emit;  // the event "wl-sync" to every window
    std::function<std::optional<fw::TrayPicture>()> default_icon;
    std::function<std::string()> base_url;
    AgentFactory make_agent;  // none: every cycle is offline
    PassRunner run_pass;      // none: every cycle is offline
    // Shows a notification unless its tag was shown before; `reveal` is the file that its
    // "Show in folder" button shows, none for no button. None: nothing is shown.
    std::function<void(const std::string& tag, const std::string& title, const std::string& body,
                       const std::optional<std::string>& reveal)>
        toast;
    OnDemandPassLinks on_demand;
    // Starts files on demand; its error text is shown as the status's last error.
    std::function<std::expected<void, std::string>()> start_on_demand;
    // Writes the Explorer verbs again, which name the sync folder; none: nothing to write.
    std::function<void()> register_explorer_verbs;
};

struct Sync {
    explicit Sync(SyncPaths paths);
    ~Sync();
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    ConfigState config;
    fw::Guarded<std::unique_ptr<FolderWatcher>> watcher;
    fw::Guarded<SyncStatus> status;
    fw::Guarded<std::optional<KickSender>> kick;
    fw::Guarded<MenuItems> menu_items;
    std::atomic<bool> running{false};  // a pass is under way
    Timings timings = default_timings();
    SyncLinks links;

    // The sync thread and its channel; the state ends the thread when it goes.
    void start_thread(KickReceiver rx, KickChannel channel);
    // Ends the watcher and the sync thread (after the pass under way, if any): nothing of the
    // engine touches the folder afterwards.
    void stop();

private:
    void stop_thread();
    std::mutex thread_m_;
    std::thread thread_;
    std::optional<KickChannel> channel_;
};

// Stops new passes while the sync folder is being changed.
inline std::atomic<bool> SYNC_HOLD{false};

// The synchronised folder of the application's sync state (see sync_root(ConfigState&));
// "not available" when no sync state is registered.
[[nodiscard]] std::expected<std::filesystem::path, std::string> sync_root(fw::App& app);

// Asks for a cycle soon. Never blocks, never fails; nothing happens before start_sync.
void kick_sync(Sync& sync);
void kick_sync(fw::App& app);

// The one way the status changes: applies the change under the status lock, then shows the
// copy on the tray icon (tooltip and dot), the two menu entries and in the pages.
void publish_sync_status(Sync& sync, const std::function<void(SyncStatus&)>& change);
// The same in two steps, for a pass that changes the status once a file: the change is in
// the record at once, the showing (a copy of the whole status, the tray and every page)
// comes for many changes together.
void change_sync_status(Sync& sync, const std::function<void(SyncStatus&)>& change);
void show_sync_status(Sync& sync);
void mark_sync_offline(Sync& sync);
void mark_sync_needs_key(Sync& sync);
void mark_sync_failed(Sync& sync, const std::string& text);
void add_sync_recent(Sync& sync, const std::string& rel, const std::string& what);
void set_sync_counts(Sync& sync, std::uint32_t sent, std::uint32_t fetched);

// (Re)starts the watcher of the sync folder, the real one beneath files on demand's filter
// while that is mounted; without one the sync runs on its timer and command kicks alone.
void start_folder_watcher(Sync& sync);
// True when a watcher was running.
bool stop_folder_watcher(Sync& sync);

// Loads the configuration, makes the kick channel, starts files on demand when switched on,
// the watcher and the sync thread. Fails only when the thread cannot be made.
[[nodiscard]] std::expected<void, std::string> start_sync(Sync& sync);
// The same for the application's state, linked to the application's windows and tray.
[[nodiscard]] std::expected<void, std::string> start_sync(fw::App& app);
void link_app(Sync& sync, fw::App& app);

// One cycle: true when files wait for the next one. The sync thread's only work.
bool run_sync_cycle(Sync& sync);

}  // namespace wl::sync
