/*
 * Carries out a page's requests to start, use and stop a nearby run, of which the state stores one
 * at a time with its owner. A start binds a listener, announces its port, browses for peers and
 * stores the run; polling then drains the run's events, while sending and closing go through its
 * connection table. The stored run sits behind the state's lock, and the table's own lock is taken
 * inside it.
 */
#include "nearby/nearby.h"

#include "base/os_error.h"
#include "nearby/connections.h"
#include "nearby/discovery.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace wl::nearby {

namespace {

bool id_char(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A page may name any peer, but not this machine itself, nor an address that no single peer
// has: those would let a page reach local services or send to a group.
std::optional<asio::ip::address> peer_address(std::string_view text) {
    // Scoped forms ("fe80::1%eth0") are not address literals.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    auto addr = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    auto check = addr;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        check = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (check.is_loopback() || check.is_unspecified() || check.is_multicast()) return std::nullopt;
    return addr;
}

bool owned_by(const std::optional<NearbyRunning>& run, const std::string& caller) {
    return run && run->owner == caller;
}

}  // namespace

// The limit counts the characters kept, not those read. "My Phone #7" gives "MyPhone7", whose 8
// characters just meet the minimum in nearby_start.
std::string sanitize_device_id(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        if (id_char(c)) out += c;
    }
    return out;
}

// Takes the run over, so callers empty the stored slot first. Clearing the table destroys the send
// handles, which closes the queues for sending but leaves queued messages to be taken. The
// daemon's shutdown closes the browse channel.
void stop_nearby(NearbyRunning run) {
    run.stop.set();
    (void)run.conns->map.with([](auto& m) { m.clear(); });
    if (run.daemon) run.daemon->shutdown();
}

std::expected<std::uint16_t, std::string> nearby_start(NearbyState& state, const StartContext& ctx,
                                                       const std::string& caller, std::string_view device_text) {
    auto device = sanitize_device_id(device_text, 40);
    if (device.size() < 8) return std::unexpected("device");
    // Read before the lock: the window list comes from the main thread, which may itself be
    // waiting for this lock in another command.
    auto open = ctx.open_windows ? ctx.open_windows() : std::nullopt;
    // Without a window list every owner counts as open, so a run is not taken from a window that
    // may still be there.
    auto is_open = [&](const std::string& label) { return !open || std::ranges::find(*open, label) != open->end(); };

    auto checked = state.run.with([&](std::optional<NearbyRunning>& run) -> std::expected<void, std::string> {
        if (!run) return {};
        if (run->owner != caller && is_open(run->owner))
            return std::unexpected("busy:" + run->owner);
        // The owner asking with another id falls through and replaces its own run, as does another
        // page once the owner's window is gone.
        if (run->owner == caller && run->device == device) return std::unexpected("running");
        auto old = std::move(*run);
        run.reset();
        stop_nearby(std::move(old));
        return {};
    });
    if (!checked) return std::unexpected("lock");
    if (!*checked) return std::unexpected(std::move(checked->error()));

    // A replaced run is already stopped by now, so a failure from here on does not bring it back.
    // The port is bound first because the service record carries it.
    auto listener = bind_listener(ctx.io);
    if (!listener) return std::unexpected(std::move(listener.error()));
    std::error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    const std::uint16_t port = local.port();

    auto daemon = Responder::create();
    if (!daemon) return std::unexpected(std::move(daemon.error()));
    if (auto r = (*daemon)->register_service({device, nearby_host_name(device), port}); !r)
        return std::unexpected(std::move(r.error()));
    auto channel = (*daemon)->browse(kServiceType);
    if (!channel) return std::unexpected(std::move(channel.error()));

    auto events = std::make_shared<EventQueue>();
    auto conns = std::make_shared<ConnTable>();
    StopSetter stop;
    try {
        // The detached thread gets its own copies of the id and both shared pointers, so it does
        // not depend on this call's locals.
        std::thread(run_nearby_discovery, device, *channel, events).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(base::os_error_text(e.code().value()));
    }
    // The subscription shares the setter's state, so it still hears the stop after the setter
    // moves into the run below.
    accept_connections(std::move(*listener), stop.subscribe(), {events, conns});

    NearbyRunning fresh{caller, device, std::move(*daemon), events, conns, std::move(stop)};
    // The lock was free since the check above, so two starts can both get here; the later one to
    // store wins.
    auto stored = state.run.with([&](std::optional<NearbyRunning>& run) {
        // Another start stored its run meanwhile: it is stopped as a replaced run would be.
        if (run) {
            auto other = std::move(*run);
            run.reset();
            stop_nearby(std::move(other));
        }
        run.emplace(std::move(fresh));
    });
    if (!stored) {
        // The callback did not run, so fresh still holds the whole run.
        stop_nearby(std::move(fresh));
        return std::unexpected("lock");
    }
    return port;
}

void nearby_stop(NearbyState& state, const std::string& caller) {
    (void)state.run.with([&](std::optional<NearbyRunning>& run) {
        if (!owned_by(run, caller)) return;
        auto old = std::move(*run);
        run.reset();
        stop_nearby(std::move(old));
    });
}

fw::Json nearby_poll(NearbyState& state, const std::string& caller) {
    auto events = state.run.with([&](std::optional<NearbyRunning>& run) -> std::vector<NearbyEvent> {
        if (!owned_by(run, caller)) return {};
        return drain_nearby_events(*run->events).value_or(std::vector<NearbyEvent>{});
    });
    // An empty array stands alike for no events, a run of another owner and a broken lock.
    fw::Json out = fw::Json::array();
    if (events)
        for (const auto& e : *events) out.push_back(event_json(e));
    return out;
}

std::expected<void, std::string> nearby_send(NearbyState& state, const std::string& caller, std::uint64_t conn,
                                             std::string data) {
    if (data.size() > kMaxFrameBytes) return std::unexpected("too big");
    auto r = state.run.with([&](std::optional<NearbyRunning>& run) -> std::expected<void, std::string> {
        if (!owned_by(run, caller)) return std::unexpected("not running");
        auto sent = run->conns->map.with([&](auto& m) -> std::expected<void, std::string> {
            auto it = m.find(conn);
            // An unknown id and a queue whose receiving end is gone get the same answer.
            if (it == m.end() || !it->second.send(std::move(data))) return std::unexpected("closed");
            return {};
        });
        if (!sent) return std::unexpected("lock");
        return *sent;
    });
    if (!r) return std::unexpected("lock");
    return *r;
}

std::expected<std::uint64_t, std::string> nearby_connect(NearbyState& state, asio::io_context& io,
                                                         const std::string& caller, std::string device,
                                                         std::string_view addr_text, std::uint16_t port) {
    auto addr = peer_address(addr_text);
    if (!addr) return std::unexpected("addr");
    // The shares are copied out so that the connect starts outside the lock. If the run stops in
    // between, a callback registered on the subscription afterwards runs at once.
    auto shares = state.run.with([&](std::optional<NearbyRunning>& run) -> std::optional<std::pair<Shares, StopSubscription>> {
        if (!owned_by(run, caller)) return std::nullopt;
        return std::pair{Shares{run->events, run->conns}, run->stop.subscribe()};
    });
    if (!shares) return std::unexpected("lock");
    if (!*shares) return std::unexpected("not running");
    auto id = next_connection_id();
    connect_to_peer(io, id, std::move(device), *addr, port, std::move((*shares)->second), std::move((*shares)->first));
    return id;
}

// Erasing the entry releases its send handle, so messages already queued can still be taken; an
// unknown id changes nothing.
void nearby_close(NearbyState& state, const std::string& caller, std::uint64_t conn) {
    (void)state.run.with([&](std::optional<NearbyRunning>& run) {
        if (!owned_by(run, caller)) return;
        (void)run->conns->map.with([&](auto& m) { m.erase(conn); });
    });
}

// Stops the run whoever owns it, unlike nearby_stop.
void release_nearby(NearbyState& state) {
    (void)state.run.with([](std::optional<NearbyRunning>& run) {
        if (!run) return;
        auto old = std::move(*run);
        run.reset();
        stop_nearby(std::move(old));
    });
}

}  // namespace wl::nearby
