/*
 * Fills the sync slots of the context's bodies and its kick_sync hook with lambdas that call the
 * sync engine and turn the outcome into a reply. Moving the folder and switching on-demand mode
 * run on the runtime's blocking pool while the command waits on a future. The folder chooser
 * crosses threads: it is shown on the main thread, and the command polls for the answer until one
 * comes or release_sync sets the shared flag.
 */
#include "commands/sync.h"

#include "commands/reply.h"
#include "framework/dialogs.h"
#include "framework/main_thread.h"
#include "sync/change_folder.h"
#include "sync/commands.h"
#include "sync/ondemand.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

namespace wl::commands {

namespace {

// Not cleared anywhere here: once set, later chooser waits also end with no choice unless an
// answer is already there.
std::atomic<bool> g_released{false};

// The dialog is awaited on this command thread; the move, which may wait minutes for a pass
// and copy a whole tree, runs on the pool meant for blocking work.
fw::Reply change_folder(CommandContext& ctx, const FolderPicker& pick) {
    auto s = ctx.states.state<states::Sync>();
    auto l = ctx.states.state<states::Local>();
    if (!s || !l || !pick || !ctx.runtime) return not_available();
    // The chooser starts in the parent of the current sync root, or gets an empty path when there
    // is no root.
    auto start = sync::sync_root(s->config);
    auto target = sync::folder_for_choice(pick(sync::kChangeFolderTitle, start ? start->parent_path() : std::filesystem::path()));
    if (!target) return fw::Reply::of_error(std::move(target.error()));
    auto done = ctx.runtime->blocking([s, l, t = *target] { return sync::change_sync_folder(*s, *l, t); });
    try {
        // An exception thrown by the move comes out of get(), whereas a refusal by the engine is
        // the error inside moved.
        auto moved = done.get();
        if (!moved) return fw::Reply::of_error(std::move(moved.error()));
        return fw::Reply::of_json(*moved);
    } catch (const std::exception& e) {
        return fw::Reply::of_error(*e.what() ? e.what() : "task failed");
    }
}

}  // namespace

FolderPicker desktop_folder_picker() {
    return [](const std::string& title, const std::filesystem::path& start) -> std::optional<std::filesystem::path> {
        // The promise is shared so that the chooser's callback can still set an answer after this
        // wait was given up.
        auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
        auto chosen = answer->get_future();
        fw::run_on_main_thread([title, start, answer]() mutable {
            fw::pick_folder(title, start, [answer](std::optional<std::filesystem::path> p) { answer->set_value(std::move(p)); });
        });
        answer.reset();  // a closure dropped unrun breaks the promise, which reads as no choice
        // Waiting in steps of 100 ms instead of calling get() at once lets a release be noticed
        // within about one step.
        while (chosen.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (g_released.load()) return std::nullopt;
        try {
            return chosen.get();
        } catch (const std::future_error&) {
            return std::nullopt;
        }
    };
}

void release_sync() { g_released.store(true); }

// An empty opener or pick is accepted here; the bodies test them on each call and answer "not
// available".
void wire_sync(CommandContext& ctx, std::shared_ptr<localfiles::Opener> opener, FolderPicker pick) {
    using S = StateRef<states::Sync>;
    using L = StateRef<states::Local>;
    Bodies& b = ctx.bodies;
    b.sync_info = [](AppHandle app, S s, L l) {
        // Settings that cannot be read count as the default: sync in the background.
        bool background = true;
        if (app.ctx && app.ctx->hooks.read_settings)
            if (auto settings = app.ctx->hooks.read_settings()) background = settings->sync_background;
        return to_reply(sync::collect_sync_info(*s, *l, background));
    };
    b.sync_pause = [](AppHandle, S s, bool on) {
        sync::set_sync_paused(*s, on);
        return null_reply();
    };
    b.sync_set_key = [](AppHandle, S s, std::string key, std::string user_id) {
        return to_reply(sync::set_sync_key(*s, key, user_id));
    };
    b.sync_flow_keep = [](AppHandle, S s, L l, std::string key, KeepMode keep) {
        return to_reply(sync::set_flow_keep(*s, *l, key, keep));
    };
    b.sync_open_rel = [opener](AppHandle app, std::string rel) {
        auto s = app.ctx ? app.ctx->states.state<states::Sync>() : nullptr;
        if (!s || !opener) return not_available();
        return to_reply(sync::open_synced_file(*s, rel, *opener));
    };
    // Moves the opener, so this must stay after sync_open_rel has taken its copy, or that body
    // would be left with an empty pointer.
    b.sync_open_folder = [opener = std::move(opener)](AppHandle, L l) {
        if (!opener) return not_available();
        return to_reply(sync::open_sync_folder(*l, *opener));
    };
    // Keeps the context's address, so the context must outlive this body.
    b.sync_change_folder = [c = &ctx, pick = std::move(pick)](AppHandle) { return change_folder(*c, pick); };
    b.sync_set_on_demand = [](AppHandle app, bool on) {
        if (!app.ctx || !app.ctx->runtime) return not_available();
        // Starting converts every synced file and stopping reverts them: the work goes to the
        // blocking pool, and the task waits for its end.
        auto done = app.ctx->runtime->blocking(
            [states = &app.ctx->states, on, provider = sync::this_provider(app.ctx->version)] {
                return sync::set_on_demand_task(*states, on, provider);
            });
        try {
            return to_reply(done.get());
        } catch (const std::exception& e) {
            return fw::Reply::of_error(e.what());
        } catch (...) {
            return fw::Reply::of_error("the switch ended abnormally");
        }
    };
    // The hook looks the state up on each kick, so a kick does nothing while no sync state is
    // found.
    fw::StateRegistry* states = &ctx.states;
    ctx.hooks.kick_sync = [states] {
        if (auto s = states->state<states::Sync>()) sync::kick_sync(*s);
    };
}

}  // namespace wl::commands
