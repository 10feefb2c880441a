#pragma once
// Nearby transfer: the pages of two devices on one network exchange text messages directly.
// A page starts a run with a device id; the run announces itself and browses over mDNS,
// listens for connections and makes them on request, and queues what happens as events that
// the page polls. One run at most, owned by the window whose page started it.
#include "framework/guarded.h"
#include "framework/invoke.h"
#include "nearby/events.h"
#include "nearby/mdns.h"

#include <asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::nearby {

struct NearbyRunning {
    std::string owner;   // label of the window that started the run
    std::string device;  // the run's id, filtered
    std::unique_ptr<Responder> daemon;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<ConnTable> conns;
    StopSetter stop;
};

// The managed state: a run exists while the option holds one. Its lock comes before every
// other lock of nearby transfer.
struct NearbyState {
    fw::Guarded<std::optional<NearbyRunning>> run;
};

// Keeps '-', ASCII digits and letters, up to `limit` of them.
std::string sanitize_device_id(std::string_view text, std::size_t limit);

// Stops a run taken out of the state (its lock still held by the caller).
void stop_nearby(NearbyRunning run);

// What a start needs of the application: the runtime for the tasks, and the labels of the
// windows open now (hidden ones included; none when that cannot be told, and then another
// window's run counts as open).
struct StartContext {
    asio::io_context& io;
    std::function<std::optional<std::vector<std::string>>()> open_windows;
};

// The listening port; "device", "lock", "busy:" + label, "running" or the failed step's text.
[[nodiscard]] std::expected<std::uint16_t, std::string> nearby_start(NearbyState& state, const StartContext& ctx,
                                                                     const std::string& caller, std::string_view device);
void nearby_stop(NearbyState& state, const std::string& caller);
// The events of the caller's run, oldest first, as the page sees them.
fw::Json nearby_poll(NearbyState& state, const std::string& caller);
// "too big", "lock", "not running" or "closed".
[[nodiscard]] std::expected<void, std::string> nearby_send(NearbyState& state, const std::string& caller,
                                                           std::uint64_t conn, std::string data);
// The new connection's id at once; "addr", "lock" or "not running".
[[nodiscard]] std::expected<std::uint64_t, std::string> nearby_connect(NearbyState& state, asio::io_context& io,
                                                                       const std::string& caller, std::string device,
                                                                       std::string_view addr, std::uint16_t port);
void nearby_close(NearbyState& state, const std::string& caller, std::uint64_t conn);

// Stops any run: the application's tasks end before the runtime that runs them.
void release_nearby(NearbyState& state);

}  // namespace wl::nearby
