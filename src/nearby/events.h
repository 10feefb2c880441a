#pragma once
// What a nearby run tells its page, and the structures its threads and tasks share: the event
// queue the page drains by polling, the connection table of send queues, the run's stop
// signal, and the process-wide connection ids.
#include "framework/guarded.h"
#include "framework/invoke.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wl::nearby {

// The longest message a frame carries, in bytes.
inline constexpr std::size_t kMaxFrameBytes = 4'194'304;
// However long the page does not poll, a queue keeps at most this many events...
inline constexpr std::size_t kMaxEvents = 2'000;
// ...and at most this many bytes of frame text: 2,000 full frames would be 8 GiB.
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;

struct PeerEvent {
    std::string device;
    std::vector<std::string> addrs;  // IPv4, dotted decimal
    std::uint16_t port = 0;
    bool up = false;
};
struct OpenEvent {
    std::uint64_t conn = 0;
    bool incoming = false;
    std::optional<std::string> device;  // none for an accepted connection
};
struct FrameEvent {
    std::uint64_t conn = 0;
    std::string data;
};
struct CloseEvent {
    std::uint64_t conn = 0;
};
using NearbyEvent = std::variant<PeerEvent, OpenEvent, FrameEvent, CloseEvent>;

// The page's form: an object whose first key is "t", then the kind's fields in order.
fw::Json event_json(const NearbyEvent& e);

class EventQueue {
public:
    explicit EventQueue(std::size_t max_bytes = kMaxQueuedBytes) : max_bytes_(max_bytes) {}

    struct Items {
        std::deque<NearbyEvent> events;
        std::size_t bytes = 0;  // frame text held
    };
    fw::Guarded<Items> items;
    std::size_t max_bytes() const { return max_bytes_; }

private:
    std::size_t max_bytes_;
};

// Appends an event; at kMaxEvents the oldest is dropped first. A frame whose text would take
// the queue past its byte limit is refused (false) and not queued: its connection is closed.
// A broken queue lock drops the event (true: nothing for the caller to do).
bool push_nearby_event(EventQueue& queue, NearbyEvent event);

// Every queued event, oldest first; none when the lock is broken (they stay queued).
std::optional<std::vector<NearbyEvent>> drain_nearby_events(EventQueue& queue);

// A connection's send queue: byte strings in order, one per message. The connection table
// holds its only sending handle; its writer holds the receiving end.
class SendQueue {
public:
    // Called (under no lock of the caller's) when a byte string arrives or the sender is gone.
    explicit SendQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
    void set_wake(std::function<void()> wake);

    // False when the receiving end is gone (the byte string is not kept).
    bool send(std::string bytes);
    // The sending handle is released: the receiver still gets what was queued, then the end.
    void close_sender();
    // The receiver ends: sends fail from now on.
    void close_receiver();

    enum class Take { item, empty, ended };
    Take take(std::string& out);

private:
    std::mutex m_;
    std::deque<std::string> items_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    std::function<void()> wake_;
};

// The sending handle: releasing it closes the queue for sending.
class SendHandle {
public:
    SendHandle() = default;
    explicit SendHandle(std::shared_ptr<SendQueue> q) : q_(std::move(q)) {}
    SendHandle(SendHandle&&) noexcept = default;
    SendHandle& operator=(SendHandle&& o) noexcept {
        if (this != &o) {
            release();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    ~SendHandle() { release(); }
    bool send(std::string bytes) const { return q_ && q_->send(std::move(bytes)); }
    void release() {
        if (q_) q_->close_sender();
        q_.reset();
    }

private:
    std::shared_ptr<SendQueue> q_;
};

// Who opened a connection: a peer (accepted) or the page (nearby_connect).
enum class Side : std::uint8_t { incoming, outgoing };

// Connection id to sending handle, and the connections whose reader runs, counted by side.
// Each side has places of its own, so that peers, however many, never take the places of the
// page's own connections.
struct ConnTable {
    fw::Guarded<std::unordered_map<std::uint64_t, SendHandle>> map;
    std::atomic<std::size_t> incoming{0};
    std::atomic<std::size_t> outgoing{0};
    std::size_t live() const { return incoming.load() + outgoing.load(); }
};

// At most this many accepted connections of a run read at once; more are closed as they come.
inline constexpr std::size_t kMaxIncoming = 32;
// At most this many of the page's own connections read at once; a connect beyond them ends in
// "close".
inline constexpr std::size_t kMaxOutgoing = 32;

// The run's stop signal: one setter, any number of subscriptions. A subscription learns of the
// stop, or of the setter's release, through the callbacks registered with it.
class StopState {
public:
    bool stopped();
    // Registers a callback run once on stop (at once, from this call, when stopped already);
    // the id unregisters it.
    std::uint64_t on_stop(std::function<void()> f);
    void forget(std::uint64_t id);
    void fire();

private:
    std::mutex m_;
    bool stopped_ = false;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks_;
};
using StopSubscription = std::shared_ptr<StopState>;

class StopSetter {
public:
    StopSetter() : state_(std::make_shared<StopState>()) {}
    StopSetter(StopSetter&&) noexcept = default;
    StopSetter& operator=(StopSetter&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~StopSetter() { release(); }
    void set() {
        if (state_) state_->fire();
    }
    StopSubscription subscribe() const { return state_; }
    // Waiters see a released setter as a stop.
    void release() {
        if (state_) state_->fire();
        state_.reset();
    }

private:
    std::shared_ptr<StopState> state_;
};

// The next connection id of the process: 1, 2, 3... across runs, never reused.
std::uint64_t next_connection_id();

}  // namespace wl::nearby
