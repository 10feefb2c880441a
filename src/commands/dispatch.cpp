#include "commands/dispatch.h"

#include "commands/bodies.h"
#include "commands/names.h"
#include "commands/readers.h"
#include "commands/reply.h"

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace wl {

namespace commands {
namespace {

// Reads every parameter in order and stops at the first refusal, which becomes the reply;
// otherwise runs the body with the values and answers with its reply. Exactly one answer.
template <class Body, class... Readers>
void bind_call(Call& c, const Body& body, const Readers&... readers) {
    std::tuple<std::optional<typename Readers::value_type>...> values;
    auto run = [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::optional<std::string> refusal;
        bool ok = ([&] {
            auto v = readers.read(c);
            if (!v) {
                refusal = std::move(v.error());
                return false;
            }
            std::get<I>(values).emplace(std::move(*v));
            return true;
        }() && ...);
        if (!ok) {
            c.inv.responder.error(std::move(*refusal));
            return;
        }
        fw::Reply reply = not_available();
        if (body) reply = body(std::move(*std::get<I>(values))...);
        c.inv.responder.respond(std::move(reply));
    };
    run(std::index_sequence_for<Readers...>{});
}

// A body written here: always present.
template <class F>
struct OwnBody {
    F f;
    explicit operator bool() const { return true; }
    template <class... A>
    fw::Reply operator()(A&&... a) const {
        return f(std::forward<A>(a)...);
    }
};
template <class F>
OwnBody(F) -> OwnBody<F>;

void run_command(Command cmd, Call& c) {
    using namespace states;
    auto& b = c.ctx.bodies;
    const AppArg app;
    const WindowArg window;
    const RequestArg request;
    switch (cmd) {
        case Command::browser_signin: return bind_call(c, b.browser_signin, TextArg{"url"});
        case Command::capture_close: return bind_call(c, b.capture_close, app, StateArg<Shot>{"shot"});
        case Command::capture_pin:
            return bind_call(c, b.capture_pin, app, StateArg<Shot>{"shot"}, StateArg<Pins>{"pins"}, request);
        case Command::capture_pin_get: return bind_call(c, b.capture_pin_get, U32Arg{"id"}, StateArg<Pins>{"pins"});
        case Command::capture_screen: return bind_call(c, b.capture_screen, app, window, StateArg<Shot>{"shot"});
        case Command::capture_start: return bind_call(c, b.capture_start, app);
        case Command::capture_windows: return bind_call(c, b.capture_windows, StateArg<Shot>{"shot"});
        case Command::close_window:
            return bind_call(c, OwnBody{[&](CallingWindow w) { return close_window(c.ctx, w); }}, window);
        case Command::install_update: return bind_call(c, OwnBody{install_update}, app);
        case Command::launcher_focus: return bind_call(c, OwnBody{launcher_focus}, app, TextArg{"key"});
        case Command::launcher_open:
            return bind_call(c, OwnBody{launcher_open}, app, window, TextListArg{"keys"}, BoolArg{"remember"});
        case Command::launcher_state: return bind_call(c, OwnBody{launcher_state}, app);
        case Command::lf_changes: return bind_call(c, b.lf_changes, app, StateArg<states::Local>{"state"});
        case Command::lf_free: return bind_call(c, b.lf_free, app, StateArg<states::Local>{"state"}, TextArg{"id"});
        case Command::lf_info: return bind_call(c, b.lf_info, app, StateArg<states::Local>{"state"});
        case Command::lf_keep:
            return bind_call(c, b.lf_keep, app, StateArg<states::Local>{"state"}, TextArg{"id"}, BoolArg{"always"});
        case Command::lf_open:
            return bind_call(c, b.lf_open, app, StateArg<states::Local>{"state"}, TextArg{"id"}, OptBoolArg{"reveal"});
        case Command::lf_put: return bind_call(c, b.lf_put, app, StateArg<states::Local>{"state"}, request);
        case Command::lf_read: return bind_call(c, b.lf_read, app, StateArg<states::Local>{"state"}, TextArg{"id"});
        case Command::lf_status:
            return bind_call(c, b.lf_status, app, StateArg<states::Local>{"state"}, TextListArg{"ids"});
        case Command::lf_synced:
            return bind_call(c, b.lf_synced, app, StateArg<states::Local>{"state"}, TextArg{"id"}, TextArg{"version"},
                        TextArg{"sha"});
        case Command::nearby_close: return bind_call(c, b.nearby_close, window, StateArg<Nearby>{"state"}, U64Arg{"conn"});
        case Command::nearby_connect:
            return bind_call(c, b.nearby_connect, window, StateArg<Nearby>{"state"}, TextArg{"device"}, TextArg{"addr"},
                        U16Arg{"port"});
        case Command::nearby_poll: return bind_call(c, b.nearby_poll, window, StateArg<Nearby>{"state"});
        case Command::nearby_send:
            return bind_call(c, b.nearby_send, window, StateArg<Nearby>{"state"}, U64Arg{"conn"}, TextArg{"data"});
        case Command::nearby_start:
            return bind_call(c, b.nearby_start, app, window, StateArg<Nearby>{"state"}, TextArg{"device"});
        case Command::nearby_stop: return bind_call(c, b.nearby_stop, window, StateArg<Nearby>{"state"});
        case Command::notify:
            return bind_call(c, b.notify, app, TextArg{"id"}, TextArg{"title"}, OptTextArg{"body"}, OptTextArg{"url"},
                        OptTextArg{"kind"}, ButtonsArg{"buttons"});
        case Command::open_browser: return bind_call(c, OwnBody{open_browser}, app, TextArg{"url"});
        case Command::open_launcher: return bind_call(c, OwnBody{open_launcher}, app);
        case Command::open_part: return bind_call(c, OwnBody{open_part}, app, TextArg{"path"});
        case Command::set_startup:
            return bind_call(c, OwnBody{set_startup}, app, TextArg{"startup"}, TextListArg{"selected"},
                        BoolArg{"autostart"});
        case Command::share_bytes: return bind_call(c, b.share_bytes, StateArg<Share>{"state"}, TextArg{"id"});
        case Command::share_take: return bind_call(c, b.share_take, StateArg<Share>{"state"});
        case Command::sync_change_folder: return bind_call(c, b.sync_change_folder, app);
        case Command::sync_flow_keep:
            return bind_call(c, b.sync_flow_keep, app, StateArg<Sync>{"sync"}, StateArg<states::Local>{"local"},
                        TextArg{"key"}, KeepArg{"keep"});
        case Command::sync_info:
            return bind_call(c, b.sync_info, app, StateArg<Sync>{"sync"}, StateArg<states::Local>{"local"});
        case Command::sync_now: return bind_call(c, OwnBody{sync_now}, app);
        case Command::sync_open_folder: return bind_call(c, b.sync_open_folder, app, StateArg<states::Local>{"local"});
        case Command::sync_open_rel: return bind_call(c, b.sync_open_rel, app, TextArg{"rel"});
        case Command::sync_pause: return bind_call(c, b.sync_pause, app, StateArg<Sync>{"sync"}, BoolArg{"on"});
        case Command::sync_set_background: return bind_call(c, OwnBody{sync_set_background}, app, BoolArg{"on"});
        case Command::sync_set_key:
            return bind_call(c, b.sync_set_key, app, StateArg<Sync>{"sync"}, TextArg{"key"}, TextArg{"userId"});
        case Command::sync_set_limit:
            return bind_call(c, OwnBody{sync_set_limit}, app, StateArg<states::Local>{"local"}, U64Arg{"bytes"});
        case Command::sync_set_on_demand: return bind_call(c, b.sync_set_on_demand, app, BoolArg{"on"});
        case Command::sync_window: return bind_call(c, OwnBody{sync_window}, app, TextArg{"which"});
    }
}

}  // namespace
}  // namespace commands

bool invoke_handler(commands::CommandContext& ctx, fw::Invocation& inv) {
    using namespace commands;
    auto cmd = find_command(inv.command);
    if (!cmd) return false;
    std::string_view name = command_name(*cmd);  // static text, so it outlives the invocation
    if (run_mode(*cmd) != RunMode::task) {
        Call c{ctx, inv, name};
        run_command(*cmd, c);
        return true;
    }
    if (!ctx.runtime) {
        inv.responder.respond(not_available());
        return true;
    }
    // The task owns the invocation; its arguments are read on the worker, and the call stays
    // open until the body ends.
    ctx.runtime->spawn([&ctx, cmd = *cmd, name, owned = std::make_unique<fw::Invocation>(std::move(inv))] {
        Call c{ctx, *owned, name};
        run_command(cmd, c);
    });
    return true;
}

fw::Dispatcher make_dispatcher(commands::CommandContext& ctx) {
    return [&ctx](fw::Invocation& inv) { return invoke_handler(ctx, inv); };
}

}  // namespace wl
