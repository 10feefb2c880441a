/*
 * Holds the state that a nearby run's tasks share across threads: the bounded event queue, the
 * per-connection send queue and the stop signal. Tasks push events and a consumer drains them all
 * at once, while senders fill a SendQueue that its writer empties. Callbacks are taken out under
 * the lock but called outside it, so they may call back into the same object.
 */
#include "nearby/events.h"

#include <type_traits>

namespace wl::nearby {

namespace {

// One counter for the whole process, so ids do not repeat between runs.
std::atomic<std::uint64_t> g_next_conn{1};

// Only frame texts count towards the byte limit; other events weigh 0.
std::size_t text_bytes(const NearbyEvent& e) {
    const auto* f = std::get_if<FrameEvent>(&e);
    return f ? f->data.size() : 0;
}

}  // namespace

// The final else takes whatever type is left as a close, so a new event type needs its own branch
// before it.
fw::Json event_json(const NearbyEvent& e) {
    return std::visit(
        [](const auto& v) -> fw::Json {
            using T = std::decay_t<decltype(v)>;
            fw::Json j = fw::Json::object();
            if constexpr (std::is_same_v<T, PeerEvent>) {
                j["t"] = "peer";
                j["device"] = v.device;
                j["addrs"] = v.addrs;
                j["port"] = v.port;
                j["up"] = v.up;
            } else if constexpr (std::is_same_v<T, OpenEvent>) {
                j["t"] = "open";
                j["conn"] = v.conn;
                j["incoming"] = v.incoming;
                j["device"] = v.device ? fw::Json(*v.device) : fw::Json(nullptr);
            } else if constexpr (std::is_same_v<T, FrameEvent>) {
                j["t"] = "frame";
                j["conn"] = v.conn;
                j["data"] = v.data;
            } else {
                j["t"] = "close";
                j["conn"] = v.conn;
            }
            return j;
        },
        e);
}

bool push_nearby_event(EventQueue& queue, NearbyEvent event) {
    const std::size_t bytes = text_bytes(event);
    auto r = queue.items.with([&](EventQueue::Items& q) {
        // The oldest event goes first when the queue is full, so its text no longer counts.
        std::size_t held = q.bytes;
        if (q.events.size() >= kMaxEvents) held -= text_bytes(q.events.front());
        // With a limit of 100, 80 bytes held and a full queue whose oldest text is 40, a new text
        // of 50 fits, as 40 + 50 is 90. Refusal comes before anything is removed, so it leaves the
        // queue unchanged. Events without text are never refused.
        if (bytes > 0 && held + bytes > queue.max_bytes()) return false;
        if (q.events.size() >= kMaxEvents) {
            q.events.pop_front();
            q.bytes = held;
        }
        q.events.push_back(std::move(event));
        q.bytes += bytes;
        return true;
    });
    // If the queue's lock is broken the event is lost, but the result is true, so the reader does
    // not end its connection over it.
    return r.value_or(true);
}

std::optional<std::vector<NearbyEvent>> drain_nearby_events(EventQueue& queue) {
    auto r = queue.items.with([](EventQueue::Items& q) {
        std::vector<NearbyEvent> out(std::make_move_iterator(q.events.begin()), std::make_move_iterator(q.events.end()));
        q.events.clear();
        q.bytes = 0;
        return out;
    });
    if (!r) return std::nullopt;
    return std::move(*r);
}

void SendQueue::set_wake(std::function<void()> wake) {
    std::lock_guard l(m_);
    wake_ = std::move(wake);
}

bool SendQueue::send(std::string bytes) {
    std::function<void()> wake;
    {
        std::lock_guard l(m_);
        if (receiver_closed_) return false;
        items_.push_back(std::move(bytes));
        wake = wake_;
    }
    if (wake) wake();
    return true;
}

void SendQueue::close_sender() {
    std::function<void()> wake;
    {
        std::lock_guard l(m_);
        sender_closed_ = true;
        // The last wake: nothing is sent after this one, and the writer it holds is let go.
        wake = std::move(wake_);
        wake_ = nullptr;
    }
    if (wake) wake();
}

void SendQueue::close_receiver() {
    std::function<void()> wake;  // may hold the receiver: let go of it outside the lock
    std::deque<std::string> dropped;
    std::lock_guard l(m_);
    receiver_closed_ = true;
    dropped.swap(items_);
    wake.swap(wake_);
}

SendQueue::Take SendQueue::take(std::string& out) {
    std::lock_guard l(m_);
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Take::item;
    }
    // The end shows only once the queue is empty, so messages sent before close_sender() are still
    // delivered.
    return sender_closed_ ? Take::ended : Take::empty;
}

bool StopState::stopped() {
    std::lock_guard l(m_);
    return stopped_;
}

// After the stop, f runs at once on the calling thread and nothing is registered.
std::uint64_t StopState::on_stop(std::function<void()> f) {
    {
        std::lock_guard l(m_);
        if (!stopped_) {
            auto id = next_++;
            callbacks_.emplace(id, std::move(f));
            return id;
        }
    }
    f();
    return 0;
}

// A callback that fire() has already taken out can still run after this returns.
void StopState::forget(std::uint64_t id) {
    std::lock_guard l(m_);
    callbacks_.erase(id);
}

void StopState::fire() {
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard l(m_);
        // Only the first call runs the callbacks, in no particular order.
        if (stopped_) return;
        stopped_ = true;
        callbacks.swap(callbacks_);
    }
    for (auto& [id, f] : callbacks) f();
}

std::uint64_t next_connection_id() { return g_next_conn.fetch_add(1); }

}  // namespace wl::nearby
