#pragma once
// The TCP side of a nearby run: accepting, connecting on request, and per connection a reader
// and a writer of frames. Everything the page must know of becomes an event of the run's
// queue. The tasks run on the application's async runtime and nobody waits for them.
#include "nearby/events.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace wl::nearby {

// An accepted connection that brings no whole frame for this long is closed. Peers are
// anyone on the network: one that opens connections and says nothing would otherwise hold
// every place for peers for good.
inline constexpr std::chrono::seconds kIncomingIdleLimit{30};

// What tests scale: the whole connect attempt, how long a frame that has begun may wait for
// its next byte before the connection is dropped, and the idle limit of accepted connections.
struct Timing {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds stall{30'000};
    std::chrono::milliseconds incoming_idle{kIncomingIdleLimit};
};
Timing& timing();

struct Shares {
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<ConnTable> conns;
};

// Binds the listening socket of a run ("0.0.0.0", a port the system chooses).
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::string> bind_listener(asio::io_context& io);

// Ends when the stop signal fires; the listening socket closes with it.
void accept_connections(asio::ip::tcp::acceptor listener, StopSubscription stop, Shares shares);

// "open" then the connection's frames, or "close" alone when no connection comes about within
// timing().connect.
void connect_to_peer(asio::io_context& io, std::uint64_t id, std::string device, asio::ip::address addr,
                     std::uint16_t port, StopSubscription stop, Shares shares);

// Enters the connection in the table and starts its reader and writer. The caller holds one
// of the run's places of that side (take_connection_place) for it, which the reader gives back.
void attach_connection(asio::ip::tcp::socket stream, std::uint64_t id, Side side, Shares shares,
                       StopSubscription stop);

// One of the places of that side (kMaxIncoming or kMaxOutgoing), or false when all are taken.
bool take_connection_place(ConnTable& conns, Side side);

}  // namespace wl::nearby
