/*
 * Fills the nearby_ slots with bodies that pass the calling window's label to the nearby module
 * along with the shared state. Start and connect also need the runtime's io and answer "not
 * available" without it. Starting can ask the main thread for the open windows through
 * open_window_labels, and release_nearby ends the run before the runtime goes.
 */
#include "commands/nearby.h"

#include "commands/reply.h"
#include "nearby/nearby.h"

#include <chrono>
#include <future>

namespace wl::commands {

namespace {

using N = StateRef<states::Nearby>;

// The window list lives on the main thread; a start waits for it there, but not for ever:
// the main thread may be closing the application and waiting for this very task.
std::optional<std::vector<std::string>> open_window_labels(const Hooks& hooks) {
    // With no hooks the answer is an empty list, which differs from the nullopt given after a
    // timeout.
    if (!hooks.list_windows || !hooks.post_to_main) return std::vector<std::string>{};
    // The promise is shared and the list hook copied, because the posted function may run after
    // this one has given up and returned.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = promise->get_future();
    hooks.post_to_main([promise, list = hooks.list_windows] {
        std::vector<std::string> labels;
        for (auto& w : list()) labels.push_back(std::move(w.label));
        promise->set_value(std::move(labels));
    });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

void wire_nearby(CommandContext& ctx) {
    Bodies& b = ctx.bodies;
    b.nearby_start = [](AppHandle app, CallingWindow w, N state, std::string device) {
        if (!app.ctx || !app.ctx->runtime) return not_available();
        const Hooks& hooks = app.ctx->hooks;
        // The labels are fetched through a callable, so the main thread is asked only if the start
        // calls it.
        nearby::StartContext start{app.ctx->runtime->io(), [&hooks] { return open_window_labels(hooks); }};
        auto port = nearby::nearby_start(*state, start, w.label, device);
        if (!port) return fw::Reply::of_error(std::move(port.error()));
        return fw::Reply::of_json(*port);
    };
    b.nearby_stop = [](CallingWindow w, N state) {
        // Stopping gives no result to report, so the page gets a null reply.
        nearby::nearby_stop(*state, w.label);
        return null_reply();
    };
    b.nearby_poll = [](CallingWindow w, N state) { return fw::Reply::of_json(nearby::nearby_poll(*state, w.label)); };
    b.nearby_send = [](CallingWindow w, N state, std::uint64_t conn, std::string data) {
        return to_reply(nearby::nearby_send(*state, w.label, conn, std::move(data)));
    };
    b.nearby_close = [](CallingWindow w, N state, std::uint64_t conn) {
        nearby::nearby_close(*state, w.label, conn);
        return null_reply();
    };
    // The connection's tasks run on the runtime; the context outlives the bodies it holds.
    b.nearby_connect = [c = &ctx](CallingWindow w, N state, std::string device, std::string addr, std::uint16_t port) {
        if (!c->runtime) return not_available();
        auto id = nearby::nearby_connect(*state, c->runtime->io(), w.label, std::move(device), addr, port);
        if (!id) return fw::Reply::of_error(std::move(id.error()));
        return fw::Reply::of_json(*id);
    };
}

void release_nearby(CommandContext& ctx) {
    // Does nothing when no nearby state is registered.
    if (auto state = ctx.states.state<states::Nearby>()) nearby::release_nearby(*state);
}

}  // namespace wl::commands
