#pragma once
// What the command bodies reach beyond the call itself: the registry of managed states, the
// async runtime, the application's window and settings operations (hooks), and the bodies
// that other modules own (slots). Hooks and slots that nobody has wired answer
// "not available", so a page learns that a feature is missing instead of waiting.
#include "capture/shot.h"
#include "commands/runtime.h"
#include "framework/invoke.h"
#include "framework/main_thread.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/manifest.h"
#include "nearby/nearby.h"
#include "share/share.h"
#include "sync/sync.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fw {
class App;
}

namespace wl::commands {

struct CommandContext;

// The managed states the command readers look up in the registry. Modules that are not built
// yet have a stand-in; when one lands, its alias becomes the real type (sync::Sync,
// share::Pending, NearbyState, capture::Shot, Pins) and its stand-in keeps the name as an
// alias.
namespace states {
using LocalStandIn = localfiles::Local;  // landed: the store's state
using SyncStandIn = sync::Sync;  // landed: the sync state (its cells fill in)
using ShareStandIn = share::Pending;  // landed: the waiting shared files
using NearbyStandIn = nearby::NearbyState;  // landed: the nearby run
using ShotStandIn = capture::Shot;  // landed: the last screen capture
using PinsStandIn = capture::Pins;  // landed: the pinned cut-outs' pictures
using Local = LocalStandIn;
using Sync = SyncStandIn;
using Share = ShareStandIn;
using Nearby = NearbyStandIn;
using Shot = ShotStandIn;
using Pins = PinsStandIn;
}  // namespace states

// Registers the stand-in states above, so that calls get past their readers to the
// "not available" bodies, and a store state whose folder is "not available" when setup has
// registered none. Setup calls it once, after registering the real states.
void register_stand_in_states(fw::StateRegistry& registry);

template <class T>
using StateRef = std::shared_ptr<T>;

// The application handle as bodies receive it.
struct AppHandle {
    CommandContext* ctx = nullptr;
    fw::App* app = nullptr;
};

// The window that holds the calling page, known by its label.
struct CallingWindow {
    std::string label;
};

// The raw request, lent: it lives as long as the call's invocation.
struct Request {
    const fw::RequestBody* body = nullptr;
    const fw::Headers* headers = nullptr;
};

using KeepMode = localstore::Keep;

struct Button {
    std::string label;
    std::string action;
};

// The settings fields that the launcher and start-up commands read and write.
struct LauncherSettings {
    std::string startup = "ask";
    std::vector<std::string> selected;
    bool autostart = false;
    bool separate_windows = true;
    bool sync_background = true;
};

struct WindowInfo {
    std::string label;
    std::optional<bool> visible;  // none: the window could not say
};

// The application's operations the bodies written here use. Window work runs only on the
// main thread: bodies post it through post_to_main and never call a window hook themselves.
struct Hooks {
    std::function<void(std::function<void()>)> post_to_main = [](std::function<void()> f) {
        fw::run_on_main_thread(std::move(f));
    };
    // Whether the caller's window is a web-view window (every web view in it bears the
    // window's label).
    std::function<bool(const fw::Caller&)> is_webview_window = [](const fw::Caller& c) {
        return !c.window_label.empty() && c.webview_label == c.window_label;
    };
    std::function<std::vector<WindowInfo>()> list_windows;
    std::function<void(const std::string& key)> show_part;
    std::function<void()> show_launcher;
    std::function<void(const std::string& label)> close_window;  // the close request; a missing window is ignored
    std::function<void()> show_sync_settings;
    std::function<void()> install_pending_update;
    std::function<void(const std::string& path)> open_path_later;
    std::function<std::optional<std::string>()> pending_update_version;
    std::function<void()> kick_sync;
    // Opens an address with the system's default browser; failures are not reported.
    std::function<void(const std::string& href)> open_in_browser;
    // Settings: none when the settings lock is poisoned.
    std::function<std::optional<LauncherSettings>()> read_settings;
    // Changes and saves the settings under their lock; false (nothing changed) when poisoned.
    std::function<bool(const std::function<void(LauncherSettings&)>&)> change_settings;
    std::function<void(bool autostart)> update_startup_shortcut;
};

// Bodies owned by other modules, one slot per command; each module wires its own. Results
// come back in the reply forms (reply.h): null, JSON, raw bytes or an error text.
struct Bodies {
    template <class... A>
    using Slot = std::function<fw::Reply(A...)>;
    using Text = std::string;
    using OptText = std::optional<std::string>;

    Slot<Text> browser_signin;
    Slot<AppHandle, StateRef<states::Shot>> capture_close;
    Slot<AppHandle, StateRef<states::Shot>, StateRef<states::Pins>, Request> capture_pin;
    Slot<std::uint32_t, StateRef<states::Pins>> capture_pin_get;
    Slot<AppHandle, CallingWindow, StateRef<states::Shot>> capture_screen;
    Slot<AppHandle> capture_start;
    Slot<StateRef<states::Shot>> capture_windows;
    Slot<AppHandle, StateRef<states::Local>> lf_changes;
    Slot<AppHandle, StateRef<states::Local>, Text> lf_free;
    Slot<AppHandle, StateRef<states::Local>> lf_info;
    Slot<AppHandle, StateRef<states::Local>, Text, bool> lf_keep;
    Slot<AppHandle, StateRef<states::Local>, Text, std::optional<bool>> lf_open;
    Slot<AppHandle, StateRef<states::Local>, Request> lf_put;
    Slot<AppHandle, StateRef<states::Local>, Text> lf_read;
    Slot<AppHandle, StateRef<states::Local>, std::vector<std::string>> lf_status;
    Slot<AppHandle, StateRef<states::Local>, Text, Text, Text> lf_synced;
    Slot<CallingWindow, StateRef<states::Nearby>, std::uint64_t> nearby_close;
    Slot<CallingWindow, StateRef<states::Nearby>, Text, Text, std::uint16_t> nearby_connect;
    Slot<CallingWindow, StateRef<states::Nearby>> nearby_poll;
    Slot<CallingWindow, StateRef<states::Nearby>, std::uint64_t, Text> nearby_send;
    Slot<AppHandle, CallingWindow, StateRef<states::Nearby>, Text> nearby_start;
    Slot<CallingWindow, StateRef<states::Nearby>> nearby_stop;
    Slot<AppHandle, CallingWindow, Text, Text, OptText, OptText, OptText, std::optional<std::vector<Button>>> notify;
    Slot<StateRef<states::Share>, Text> share_bytes;
    Slot<StateRef<states::Share>> share_take;
    Slot<AppHandle> sync_change_folder;
    Slot<AppHandle, StateRef<states::Sync>, StateRef<states::Local>, Text, KeepMode> sync_flow_keep;
    Slot<AppHandle, StateRef<states::Sync>, StateRef<states::Local>> sync_info;
    Slot<AppHandle, StateRef<states::Local>> sync_open_folder;
    Slot<AppHandle, Text> sync_open_rel;
    Slot<AppHandle, StateRef<states::Sync>, bool> sync_pause;
    Slot<AppHandle, StateRef<states::Sync>, Text, Text> sync_set_key;
    Slot<AppHandle, bool> sync_set_on_demand;
    // The store's limit step of sync_set_limit: sets the manifest's limit and saves it.
    std::function<std::expected<void, std::string>(StateRef<states::Local>, std::uint64_t)> store_set_limit;
};

// The client's own version, from the build.
std::string client_version();

// Tasks keep a reference to the context: destroy the runtime (which joins its threads) before
// the context.
struct CommandContext {
    explicit CommandContext(fw::StateRegistry& registry, Runtime* rt = nullptr) : states(registry), runtime(rt) {}

    fw::StateRegistry& states;
    Runtime* runtime;  // task commands answer "not available" without one
    Hooks hooks;
    Bodies bodies;
    std::string version = client_version();  // "version" in launcher_state
};

}  // namespace wl::commands
