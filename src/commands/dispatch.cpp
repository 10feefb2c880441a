/*
 * Turns a command name sent by the page into a typed call. invoke_handler looks the name up and
 * passes a Call to run_command, which uses the command's number as an index into kBindings. The
 * row's lambda gives bind_call a body and a list of readers, and the readers' types decide which
 * values are stored and passed on. Bodies are either slots in the context, which may be empty, or
 * callables wrapped in OwnBody. Because the lookup is by position, the table has to follow the
 * command table's order, which two static_asserts enforce at build time.
 */
#include "commands/dispatch.h"

#include "commands/bodies.h"
#include "commands/names.h"
#include "commands/readers.h"
#include "commands/reply.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <tuple>
#include <utility>

namespace wl {

namespace commands {
namespace {

// Reads every parameter in order and stops at the first refusal, which becomes the reply;
// otherwise runs the body with the values and answers with its reply. Exactly one answer.
template <class Body, class... Readers>
void bind_call(Call& c, const Body& body, const Readers&... readers) {
    // One optional per reader, so a value type needs no default constructor, and the slots after a
    // refusal simply stay empty.
    std::tuple<std::optional<typename Readers::value_type>...> values;
    auto run = [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::optional<std::string> refusal;
        // The fold over && calls the readers strictly from left to right and stops at the first
        // false. For capture_close, a refusal by app means the "shot" reader is never called.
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
            // The only way to a false ok goes through the assignment to refusal above, so it holds
            // a value here.
            c.inv.responder.error(std::move(*refusal));
            return;
        }
        // An empty slot leaves this reply in place. The body is tested after the reading, so a bad
        // argument gets its own refusal even when the body is absent.
        fw::Reply reply = not_available();
        // Values go to the body by position and are moved out; the tuple lives for this one call,
        // so nothing reads them again.
        if (body) reply = body(std::move(*std::get<I>(values))...);
        c.inv.responder.respond(std::move(reply));
    };
    run(std::index_sequence_for<Readers...>{});
}

// A body written here: always present.
template <class F>
struct OwnBody {
    F f;
    // Lets bind_call test this wrapper with the same `if (body)` that it uses on a slot.
    explicit operator bool() const { return true; }
    template <class... A>
    fw::Reply operator()(A&&... a) const {
        return f(std::forward<A>(a)...);
    }
};
// Deduces F by value, so a function name such as install_update decays to a function pointer,
// which can be stored as a member.
template <class F>
OwnBody(F) -> OwnBody<F>;

// How each command reads its values and which body it runs, in the command table's order.
struct Binding {
    Command command;
    // A plain function pointer is enough: the row lambdas capture nothing, so they convert to it
    // and the table can be a constant expression.
    void (*run)(Call&);
};

using namespace states;
// These three readers take no parameter name, so one object of each serves all the rows that need
// it.
constexpr AppArg app;
constexpr WindowArg window;
constexpr RequestArg request;

// Within a row the readers stand in the order of the body's parameters, since the values are
// passed by position. The compiler catches a wrong order only where the types do not convert to
// each other. To add a command, put its row at the same position as in the command table.
constexpr Binding kBindings[] = {
    {command("browser_signin"), [](Call& c) { bind_call(c, c.ctx.bodies.browser_signin, TextArg{"url"}); }},
    {command("capture_close"), [](Call& c) { bind_call(c, c.ctx.bodies.capture_close, app, StateArg<Shot>{"shot"}); }},
    {command("capture_pin"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.capture_pin, app, StateArg<Shot>{"shot"}, StateArg<Pins>{"pins"}, request);
     }},
    {command("capture_pin_get"),
     [](Call& c) { bind_call(c, c.ctx.bodies.capture_pin_get, U32Arg{"id"}, StateArg<Pins>{"pins"}); }},
    {command("capture_screen"),
     [](Call& c) { bind_call(c, c.ctx.bodies.capture_screen, app, window, StateArg<Shot>{"shot"}); }},
    {command("capture_start"), [](Call& c) { bind_call(c, c.ctx.bodies.capture_start, app); }},
    {command("capture_windows"), [](Call& c) { bind_call(c, c.ctx.bodies.capture_windows, StateArg<Shot>{"shot"}); }},
    {command("close_window"),
     [](Call& c) { bind_call(c, OwnBody{[&](CallingWindow w) { return close_window(c.ctx, w); }}, window); }},
    {command("install_update"), [](Call& c) { bind_call(c, OwnBody{install_update}, app); }},
    {command("launcher_focus"), [](Call& c) { bind_call(c, OwnBody{launcher_focus}, app, TextArg{"key"}); }},
    {command("launcher_open"),
     [](Call& c) { bind_call(c, OwnBody{launcher_open}, app, window, TextListArg{"keys"}, BoolArg{"remember"}); }},
    {command("launcher_state"), [](Call& c) { bind_call(c, OwnBody{launcher_state}, app); }},
    {command("lf_changes"),
     [](Call& c) { bind_call(c, c.ctx.bodies.lf_changes, app, StateArg<states::Local>{"state"}); }},
    {command("lf_free"),
     [](Call& c) { bind_call(c, c.ctx.bodies.lf_free, app, StateArg<states::Local>{"state"}, TextArg{"id"}); }},
    {command("lf_info"), [](Call& c) { bind_call(c, c.ctx.bodies.lf_info, app, StateArg<states::Local>{"state"}); }},
    {command("lf_keep"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.lf_keep, app, StateArg<states::Local>{"state"}, TextArg{"id"}, BoolArg{"always"});
     }},
    {command("lf_open"),
     [](Call& c) {
         // The lf_open body takes std::optional<bool> for "reveal", whereas lf_keep above takes a
         // plain bool for "always".
         bind_call(c, c.ctx.bodies.lf_open, app, StateArg<states::Local>{"state"}, TextArg{"id"}, OptBoolArg{"reveal"});
     }},
    {command("lf_put"),
     [](Call& c) { bind_call(c, c.ctx.bodies.lf_put, app, StateArg<states::Local>{"state"}, request); }},
    {command("lf_read"),
     [](Call& c) { bind_call(c, c.ctx.bodies.lf_read, app, StateArg<states::Local>{"state"}, TextArg{"id"}); }},
    {command("lf_status"),
     [](Call& c) { bind_call(c, c.ctx.bodies.lf_status, app, StateArg<states::Local>{"state"}, TextListArg{"ids"}); }},
    {command("lf_synced"),
     [](Call& c) {
         // The body receives three strings in a row as id, version and sha. Swapping two of these
         // readers would still compile and pass the wrong text.
         bind_call(c, c.ctx.bodies.lf_synced, app, StateArg<states::Local>{"state"}, TextArg{"id"}, TextArg{"version"},
                   TextArg{"sha"});
     }},
    {command("nearby_close"),
     [](Call& c) { bind_call(c, c.ctx.bodies.nearby_close, window, StateArg<Nearby>{"state"}, U64Arg{"conn"}); }},
    {command("nearby_connect"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.nearby_connect, window, StateArg<Nearby>{"state"}, TextArg{"device"},
                   TextArg{"addr"}, U16Arg{"port"});
     }},
    {command("nearby_poll"),
     [](Call& c) { bind_call(c, c.ctx.bodies.nearby_poll, window, StateArg<Nearby>{"state"}); }},
    {command("nearby_send"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.nearby_send, window, StateArg<Nearby>{"state"}, U64Arg{"conn"}, TextArg{"data"});
     }},
    {command("nearby_start"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.nearby_start, app, window, StateArg<Nearby>{"state"}, TextArg{"device"});
     }},
    {command("nearby_stop"),
     [](Call& c) { bind_call(c, c.ctx.bodies.nearby_stop, window, StateArg<Nearby>{"state"}); }},
    {command("notify"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.notify, app, OptWindowArg{}, TextArg{"id"}, TextArg{"title"}, OptTextArg{"body"},
                   OptTextArg{"url"}, OptTextArg{"kind"}, ButtonsArg{"buttons"});
     }},
    {command("open_browser"), [](Call& c) { bind_call(c, OwnBody{open_browser}, app, TextArg{"url"}); }},
    {command("open_launcher"), [](Call& c) { bind_call(c, OwnBody{open_launcher}, app); }},
    {command("open_part"), [](Call& c) { bind_call(c, OwnBody{open_part}, app, TextArg{"path"}); }},
    {command("set_startup"),
     [](Call& c) {
         bind_call(c, OwnBody{set_startup}, app, TextArg{"startup"}, TextListArg{"selected"}, BoolArg{"autostart"});
     }},
    {command("share_bytes"),
     [](Call& c) { bind_call(c, c.ctx.bodies.share_bytes, StateArg<Share>{"state"}, TextArg{"id"}); }},
    {command("share_take"), [](Call& c) { bind_call(c, c.ctx.bodies.share_take, StateArg<Share>{"state"}); }},
    {command("sync_change_folder"), [](Call& c) { bind_call(c, c.ctx.bodies.sync_change_folder, app); }},
    {command("sync_flow_keep"),
     [](Call& c) {
         // The state readers come before the arguments, so a refusal from either of them is the
         // answer even if "key" or "keep" could not be read either.
         bind_call(c, c.ctx.bodies.sync_flow_keep, app, StateArg<Sync>{"sync"}, StateArg<states::Local>{"local"},
                   TextArg{"key"}, KeepArg{"keep"});
     }},
    {command("sync_info"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.sync_info, app, StateArg<Sync>{"sync"}, StateArg<states::Local>{"local"});
     }},
    {command("sync_now"), [](Call& c) { bind_call(c, OwnBody{sync_now}, app); }},
    {command("sync_open_folder"),
     [](Call& c) { bind_call(c, c.ctx.bodies.sync_open_folder, app, StateArg<states::Local>{"local"}); }},
    {command("sync_open_rel"), [](Call& c) { bind_call(c, c.ctx.bodies.sync_open_rel, app, TextArg{"rel"}); }},
    {command("sync_pause"),
     [](Call& c) { bind_call(c, c.ctx.bodies.sync_pause, app, StateArg<Sync>{"sync"}, BoolArg{"on"}); }},
    {command("sync_set_background"), [](Call& c) { bind_call(c, OwnBody{sync_set_background}, app, BoolArg{"on"}); }},
    {command("sync_set_key"),
     [](Call& c) {
         bind_call(c, c.ctx.bodies.sync_set_key, app, StateArg<Sync>{"sync"}, TextArg{"key"}, TextArg{"userId"});
     }},
    {command("sync_set_limit"),
     [](Call& c) { bind_call(c, OwnBody{sync_set_limit}, app, StateArg<states::Local>{"local"}, U64Arg{"bytes"}); }},
    {command("sync_set_on_demand"), [](Call& c) { bind_call(c, c.ctx.bodies.sync_set_on_demand, app, BoolArg{"on"}); }},
    {command("sync_window"), [](Call& c) { bind_call(c, OwnBody{sync_window}, app, TextArg{"which"}); }},
};

// run_command indexes the table without a bounds check, so a missing row must stop the build.
static_assert(std::size(kBindings) == kCommandCount, "one binding per command");
// Row i must hold command i. Swapping the lf_put and lf_read rows, for instance, keeps the count
// right but fails here, instead of running one command's body under the other's name.
static_assert(std::ranges::all_of(std::views::iota(std::size_t{0}, kCommandCount),
                                  [](std::size_t i) { return kBindings[i].command == static_cast<Command>(i); }),
              "bindings in the command table's order");

// Relies on cmd being a valid row number, which find_command guarantees for the calls made here.
void run_command(Command cmd, Call& c) { kBindings[static_cast<std::size_t>(cmd)].run(c); }

}  // namespace
}  // namespace commands

bool invoke_handler(commands::CommandContext& ctx, fw::Invocation& inv) {
    using namespace commands;
    auto cmd = find_command(inv.command);
    // Nothing has touched inv yet, so the caller can still answer it or offer it elsewhere.
    if (!cmd) return false;
    std::string_view name = command_name(*cmd);  // static text, so it outlives the invocation
    // Every mode except task runs on the calling thread and is answered before the return.
    if (run_mode(*cmd) != RunMode::task) {
        Call c{ctx, inv, name};
        run_command(*cmd, c);
        return true;
    }
    // Without a runtime a task command cannot start. The name is still a known command, so the
    // call is answered here and the result is true.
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

// The returned function keeps only a reference, so ctx must also outlive the dispatcher.
fw::Dispatcher make_dispatcher(commands::CommandContext& ctx) {
    return [&ctx](fw::Invocation& inv) { return invoke_handler(ctx, inv); };
}

}  // namespace wl
