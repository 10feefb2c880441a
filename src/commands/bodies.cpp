/*
 * Answers navigation, start-up, launcher and sync commands by calling the hooks that the
 * application wired into the context. A body checks its input and the hooks it needs before it
 * changes anything, and answers "not available" if a needed hook is empty. Showing and closing
 * windows goes through hand_over(), which queues work holding its own copies of hooks, labels and
 * keys, because the call's arguments may be gone when it runs. A null reply to such a command
 * therefore means accepted, not done.
 */
#include "commands/bodies.h"

#include "commands/launcher.h"
#include "commands/reply.h"
#include "config/parts.h"
#include "config/url.h"

#include <algorithm>

namespace wl::commands {

namespace {

// Window work never runs inside a call: it is queued for the main loop, which reaches it only
// after the dispatcher has answered and returned.
void hand_over(const CommandContext& ctx, std::function<void()> work) {
    // Hooks fills post_to_main by default; if it has been emptied, the work is dropped without an
    // error.
    if (ctx.hooks.post_to_main) ctx.hooks.post_to_main(std::move(work));
}

}  // namespace

// Pulls a limit into the range instead of refusing it: 0 becomes 512 MiB, 1 GiB stays, 3 TiB
// becomes 2 TiB.
std::uint64_t bound_limit(std::uint64_t bytes) { return std::clamp(bytes, kMinLimit, kMaxLimit); }

bool is_platform_page_path(std::string_view path) {
    bool prefix = path.starts_with("/dashboard") || path.starts_with("/mail-window?");
    return prefix && path.find("//") == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

fw::Reply open_part(AppHandle app, const std::string& path) {
    if (!is_platform_page_path(path)) return fw::Reply::of_error("not a Weftlane page");
    const auto& h = app.ctx->hooks;
    if (!h.open_path_later) return not_available();
    h.open_path_later(path);
    return null_reply();
}

fw::Reply open_browser(AppHandle app, const std::string& url) {
    auto parsed = config::parse_url(url);
    if (!parsed) return fw::Reply::of_error("not an address");
    if (parsed->scheme != "https") return fw::Reply::of_error("https only");
    const auto& h = app.ctx->hooks;
    if (!h.open_in_browser) return not_available();
    // Passes on the parsed address written out again, not the caller's text, so that the browser
    // gets the form whose scheme was checked.
    h.open_in_browser(parsed->serialize());
    return null_reply();
}

fw::Reply set_startup(AppHandle app, const std::string& startup, const std::vector<std::string>& selected,
                      bool autostart) {
    if (startup != "ask" && startup != "restore" && startup != "selected")
        return fw::Reply::of_error("unknown startup");
    const auto& h = app.ctx->hooks;
    // Both hooks are required up front, so that the settings cannot change while the shortcut
    // stays behind.
    if (!h.change_settings || !h.update_startup_shortcut) return not_available();
    // Worked out before the call below, which keeps the time under the settings lock down to three
    // assignments.
    auto kept = config::keep_part_labels(selected);
    // A poisoned settings lock stores nothing; the shortcut still follows the page's choice.
    h.change_settings([&](LauncherSettings& s) {
        s.startup = startup;
        s.selected = kept;
        s.autostart = autostart;
    });
    h.update_startup_shortcut(autostart);
    return null_reply();
}

fw::Reply sync_set_background(AppHandle app, bool on) {
    const auto& h = app.ctx->hooks;
    if (!h.change_settings || !h.update_startup_shortcut) return not_available();
    // Copied out under the same lock that stores the switch, so both belong to one state of the
    // settings. If the lock is poisoned, `sound` is false and the shortcut is updated as for
    // autostart off.
    bool autostart = false;
    bool sound = h.change_settings([&](LauncherSettings& s) {
        s.sync_background = on;
        autostart = s.autostart;
    });
    // The shortcut is brought in line after the settings lock is released, since it reads
    // sync_background under that lock itself.
    h.update_startup_shortcut(sound && autostart);
    return null_reply();
}

fw::Reply launcher_open(AppHandle app, const CallingWindow& window, const std::vector<std::string>& keys,
                        bool remember) {
    const auto& h = app.ctx->hooks;
    // change_settings is needed only to remember the choice; without `remember` the parts open
    // even if it is missing.
    if (!h.show_part || !h.close_window || (remember && !h.change_settings)) return not_available();
    auto kept = config::keep_part_labels(keys);
    // An empty choice is not stored, so the remembered selection and start-up mode survive it.
    if (remember && !kept.empty()) {
        h.change_settings([&](LauncherSettings& s) {
            s.selected = kept;
            s.startup = "selected";
        });
    }
    // The parts are shown first and the launcher closes last. A caller with any other label stays
    // open.
    hand_over(*app.ctx, [show = h.show_part, close = h.close_window, label = window.label, kept] {
        for (const auto& key : kept) show(key);
        if (label == "launcher") close(label);
    });
    return null_reply();
}

fw::Reply launcher_state(AppHandle app) {
    const auto& h = app.ctx->hooks;
    if (!h.list_windows || !h.read_settings) return not_available();
    auto windows = h.list_windows();
    auto settings = h.read_settings();
    // A poisoned settings lock reads as the defaults (separate windows on).
    LauncherSettings s = settings.value_or(LauncherSettings{});
    std::optional<std::string> update;
    // This hook is optional: without it the state is still answered, just with no update.
    if (h.pending_update_version) update = h.pending_update_version();
    return fw::Reply::of_json(launcher_state_reply(windows, s.separate_windows, s, update, app.ctx->version));
}

fw::Reply sync_now(AppHandle app) {
    const auto& h = app.ctx->hooks;
    if (!h.kick_sync) return not_available();
    h.kick_sync();
    return null_reply();
}

fw::Reply close_window(const CommandContext& ctx, const CallingWindow& window) {
    if (!ctx.hooks.close_window) return not_available();
    // The caller asks to close its own window, so the reply has to be on its way first.
    hand_over(ctx, [close = ctx.hooks.close_window, label = window.label] { close(label); });
    return null_reply();
}

fw::Reply launcher_focus(AppHandle app, const std::string& key) {
    const auto& h = app.ctx->hooks;
    if (!h.show_part) return not_available();
    // Unchecked here: show_part ignores keys that name no part.
    hand_over(*app.ctx, [show = h.show_part, key] { show(key); });
    return null_reply();
}

fw::Reply open_launcher(AppHandle app) {
    const auto& h = app.ctx->hooks;
    if (!h.show_launcher) return not_available();
    hand_over(*app.ctx, h.show_launcher);
    return null_reply();
}

fw::Reply install_update(AppHandle app) {
    const auto& h = app.ctx->hooks;
    if (!h.install_pending_update) return not_available();
    hand_over(*app.ctx, h.install_pending_update);
    return null_reply();
}

// "web" opens the sync page; "settings" replaces the sync panel with the settings window, closing
// one before showing the other. Any other value does nothing and still answers null.
fw::Reply sync_window(AppHandle app, const std::string& which) {
    const auto& h = app.ctx->hooks;
    if (which == "web") {
        if (!h.open_path_later) return not_available();
        h.open_path_later("/dashboard/sync");
    } else if (which == "settings") {
        if (!h.close_window || !h.show_sync_settings) return not_available();
        hand_over(*app.ctx, [close = h.close_window, show = h.show_sync_settings] {
            close("syncpanel");
            show();
        });
    }
    return null_reply();
}

fw::Reply sync_set_limit(AppHandle app, StateRef<states::Local> local, std::uint64_t bytes) {
    const auto& ctx = *app.ctx;
    if (!ctx.bodies.store_set_limit) return not_available();
    // The limit is bounded before it is stored. If storing fails, its error text is the reply and
    // sync is not woken; otherwise the wake comes after the store, so that it finds the new limit.
    auto stored = ctx.bodies.store_set_limit(std::move(local), bound_limit(bytes));
    if (!stored) return fw::Reply::of_error(std::move(stored.error()));
    // No sync thread yet means nothing to wake.
    if (ctx.hooks.kick_sync) ctx.hooks.kick_sync();
    return null_reply();
}

}  // namespace wl::commands
