/*
 * Runs the TCP connections of a nearby run as asynchronous tasks that keep themselves alive
 * through their pending handlers. An Acceptor or a Connector obtains a socket, takes a place for
 * it, pushes the open event and calls attach_connection, which splits the socket into a Reader and
 * a Writer on separate strands. The Reader turns incoming bytes into frame events, and the Writer
 * drains the connection's SendQueue. The table entry ties the two together: when the Reader
 * finishes it erases the entry, which ends the queue and so the Writer. Open must be pushed before
 * attaching, so that it precedes the connection's frames and its close.
 */
#include "nearby/connections.h"

#include "base/os_error.h"
#include "nearby/frames.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <array>
#include <vector>
#include <utility>

namespace wl::nearby {

namespace {

using asio::ip::tcp;

// System codes get the application's own wording; other categories, such as resolver errors, keep
// their library message.
std::string error_text(const std::error_code& ec) {
    if (ec.category() == asio::system_category()) return base::os_error_text(ec.value());
    return ec.message();
}

std::atomic<std::size_t>& places_of(ConnTable& conns, Side side) {
    return side == Side::incoming ? conns.incoming : conns.outgoing;
}

// Call this once for each successful take_connection_place: at zero the unsigned counter would
// wrap, and every later connection of that side would be refused.
void give_place_back(ConnTable& conns, Side side) { places_of(conns, side).fetch_sub(1); }

// Sends queued messages in batches, one write at a time. Its state is touched only on the socket's
// strand once started, so it needs no lock; senders on other threads reach it by posting pump().
class Writer : public std::enable_shared_from_this<Writer> {
public:
    Writer(tcp::socket sock, std::shared_ptr<SendQueue> queue) : sock_(std::move(sock)), queue_(std::move(queue)) {}

    void start() {
        // The queue wakes the writer while it is open; the wake holds the writer, and the
        // writer's end (or the sender's release) lets it go.
        auto self = shared_from_this();
        queue_->set_wake([self] { asio::post(self->sock_.get_executor(), [self] { self->pump(); }); });
        // This first pump picks up messages queued, or an end signalled, before the wake was set.
        asio::post(sock_.get_executor(), [self] { self->pump(); });
    }

private:
    void pump() {
        // A wake that arrives during a write can be dropped, because the write's completion pumps
        // again. Returning here also keeps the buffers of the running write untouched.
        if (writing_ || ended_) return;
        // Whatever is queued leaves in one gather write, each message's length before its
        // text and in their order, without copying the texts.
        batch_.clear();
        bool end = false;
        std::size_t bytes = 0;
        // The byte limit is tested before each take, so a batch may pass it by its last message; a
        // single message larger than the limit still goes out whole.
        while (batch_.size() < kBatch && bytes < kBatchBytes) {
            std::string item;
            auto got = queue_->take(item);
            if (got == SendQueue::Take::ended) end = true;
            if (got != SendQueue::Take::item) break;
            bytes += item.size();
            batch_.push_back(std::move(item));
        }
        // An end found behind some messages is set aside: they are written first, and the pump
        // after that write meets the end again.
        if (batch_.empty()) {
            if (end) finish();
            return;
        }
        // Sized before any buffer is taken, since growing the vector later would move the headers
        // that parts_ points to.
        headers_.resize(batch_.size());
        parts_.clear();
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            headers_[i] = frame_header(static_cast<std::uint32_t>(batch_[i].size()));
            parts_.push_back(asio::buffer(headers_[i]));
            parts_.push_back(asio::buffer(batch_[i]));
        }
        writing_ = true;
        // The operation does not copy the bytes, so batch_ and headers_ must stay unchanged until
        // the handler runs; self keeps them alive.
        asio::async_write(sock_, parts_, [self = shared_from_this()](const std::error_code& ec, std::size_t) {
            self->writing_ = false;
            if (ec) self->finish();
            else self->pump();
        });
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        std::error_code ignored;
        // The reader's descriptor may still be open, and then closing this one alone would not
        // tell the peer that sending has ended; shutdown acts on the connection itself.
        sock_.shutdown(tcp::socket::shutdown_send, ignored);
        // Makes later sends return false and drops the wake's hold on this writer. The handler now
        // running has its own hold, so the close below is still valid.
        queue_->close_receiver();
        sock_.close(ignored);
    }

    static constexpr std::size_t kBatch = 64;  // a writev takes at most 1,024 pieces
    // At 64 messages a batch has 128 pieces, a length and a text for each.
    static constexpr std::size_t kBatchBytes = 1 << 20;

    tcp::socket sock_;
    std::shared_ptr<SendQueue> queue_;
    std::vector<std::string> batch_;
    std::vector<std::array<unsigned char, 4>> headers_;
    std::vector<asio::const_buffer> parts_;
    bool writing_ = false;
    bool ended_ = false;
};

// Reads frames until an error, a timeout, the stop signal or the loss of its table entry.
// Everything after start() runs on the socket's strand, and finish() is the one place that undoes
// what the connection holds.
class Reader : public std::enable_shared_from_this<Reader> {
public:
    Reader(tcp::socket sock, std::uint64_t id, Side side, Shares shares, StopSubscription stop)
        : sock_(std::move(sock)), stall_(sock_.get_executor()), idle_(sock_.get_executor()), id_(id), side_(side),
          shares_(std::move(shares)), stop_(std::move(stop)) {}

    void start() {
        // The stop callback holds the reader weakly, so a registration does not keep it alive.
        std::weak_ptr<Reader> weak = shared_from_this();
        auto ex = sock_.get_executor();
        // Runs at once when the run has stopped already.
        stop_id_ = stop_->on_stop([weak, ex] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) self->stop();
            });
        });
        asio::post(ex, [self = shared_from_this()] {
            // The idle limit starts before the first read, so it also covers a peer that never
            // sends a byte.
            self->watch_idle();
            self->read();
        });
    }

private:
    // Only sets the flag and cancels; finish() follows from the read handler, or from read() if no
    // read was pending. The flag is needed because cancel() cannot recall a read that has already
    // completed and whose handler is queued.
    void stop() {
        stopping_ = true;
        std::error_code ignored;
        sock_.cancel(ignored);
        stall_.cancel();
        idle_.cancel();
    }

    void read() {
        if (stopping_) return finish();
        sock_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
            self->got(ec, n);
        });
    }

    void got(const std::error_code& ec, std::size_t n) {
        if (stopping_ || ec) return finish();
        std::string_view in(buf_.data(), n);
        bool whole = false;
        // One read may hold several frames or only a piece of one. Each feed hands back at most
        // one frame and says how many bytes it used.
        while (!in.empty()) {
            auto step = frames_.feed(in);
            in.remove_prefix(step.used);
            if (step.error) return finish();
            if (!step.frame) continue;
            whole = true;
            // A frame that does not fit the event queue ends the connection instead of leaving a
            // gap in its frames.
            if (!push_nearby_event(*shares_.events, FrameEvent{id_, std::move(*step.frame)})) return finish();
            // The entry can be erased from outside the reader, and that is how it learns to quit;
            // the rest of the input is then left unparsed.
            auto present = shares_.conns->map.with([&](auto& m) { return m.contains(id_); });
            if (!present || !*present) return finish();
        }
        // Only a whole frame renews the idle limit, while every read renews the stall limit if a
        // frame is still incomplete.
        if (whole) watch_idle();
        watch_stall();
        read();
    }

    // A peer's connection lives on whole frames: bytes that trickle in, or none at all, do
    // not keep its place. The page's own connections are its to close.
    void watch_idle() {
        if (side_ != Side::incoming) return;
        ++idle_round_;
        idle_.expires_after(timing().incoming_idle);
        idle_.async_wait([self = shared_from_this(), round = idle_round_](const std::error_code& ec) {
            // Setting a new expiry cancels the old wait, but a handler already queued still
            // arrives without an error; its older round number gives it away.
            if (ec || round != self->idle_round_ || self->ended_) return;
            self->stop();
        });
    }

    // A frame that has begun must keep coming: a peer that sends part of one and falls silent
    // would hold the connection and its buffer for good.
    void watch_stall() {
        ++stall_round_;
        if (!frames_.partial()) {
            stall_.cancel();
            return;
        }
        stall_.expires_after(timing().stall);
        stall_.async_wait([self = shared_from_this(), round = stall_round_](const std::error_code& ec) {
            if (ec || round != self->stall_round_ || self->ended_) return;
            self->stop();
        });
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        // Pending waits hold the reader, so without these cancels it would linger until the timers
        // ran out.
        stall_.cancel();
        idle_.cancel();
        stop_->forget(stop_id_);
        // Dropping the entry releases the send queue: the writer sends what is queued, shuts
        // its direction down and ends.
        (void)shares_.conns->map.with([&](auto& m) { m.erase(id_); });
        // Pushed after the entry is gone, so whoever handles the close no longer finds the
        // connection in the table.
        push_nearby_event(*shares_.events, CloseEvent{id_});
        give_place_back(*shares_.conns, side_);
        std::error_code ignored;
        sock_.close(ignored);
    }

    tcp::socket sock_;
    asio::steady_timer stall_;
    asio::steady_timer idle_;
    std::uint64_t id_;
    Side side_;
    Shares shares_;
    StopSubscription stop_;
    std::uint64_t stop_id_ = 0;
    FrameReader frames_;
    std::array<char, 64 * 1024> buf_{};
    std::uint64_t stall_round_ = 0;
    std::uint64_t idle_round_ = 0;
    bool stopping_ = false;
    bool ended_ = false;
};

// Keeps one accept pending at a time, and that pending accept is what keeps the object alive.
// Closing the listener completes it with an error, and with stopped_ set no new one starts.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
public:
    Acceptor(tcp::acceptor listener, StopSubscription stop, Shares shares)
        : listener_(std::move(listener)), stop_(std::move(stop)), shares_(std::move(shares)) {}

    void start() {
        std::weak_ptr<Acceptor> weak = shared_from_this();
        auto ex = listener_.get_executor();
        stop_id_ = stop_->on_stop([weak, ex] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) self->close();
            });
        });
        asio::post(ex, [self = shared_from_this()] { self->accept(); });
    }

private:
    void close() {
        stopped_ = true;
        std::error_code ignored;
        listener_.close(ignored);
    }

    void accept() {
        if (stopped_ || !listener_.is_open()) return;
        // Valid only while the listener's strand was made from an io_context, as bind_listener
        // does.
        auto& io = static_cast<asio::io_context&>(listener_.get_executor().context());
        // Each accepted socket gets its own strand, so connections do not wait for each other or
        // for the listener.
        listener_.async_accept(asio::make_strand(io), [self = shared_from_this()](const std::error_code& ec,
                                                                                    tcp::socket sock) {
            self->accepted(ec, std::move(sock));
        });
    }

    void accepted(const std::error_code& ec, tcp::socket sock) {
        if (stopped_) return;
        if (!ec) {
            // The place is taken before any event is pushed, so a peer refused for lack of one is
            // closed without the page hearing of it.
            if (take_connection_place(*shares_.conns, Side::incoming)) {
                auto id = next_connection_id();
                push_nearby_event(*shares_.events, OpenEvent{id, true, std::nullopt});
                attach_connection(std::move(sock), id, Side::incoming, shares_, stop_);
            } else {
                std::error_code ignored;
                sock.close(ignored);
            }
        }
        accept();
    }

    tcp::acceptor listener_;
    StopSubscription stop_;
    Shares shares_;
    std::uint64_t stop_id_ = 0;
    bool stopped_ = false;
};

// Races a connect against a timer on one strand. The timer only closes the socket; the outcome is
// reported by connected() alone, so exactly one of open and close is pushed there.
class Connector : public std::enable_shared_from_this<Connector> {
public:
    Connector(asio::io_context& io, std::uint64_t id, std::string device, tcp::endpoint to, StopSubscription stop,
              Shares shares)
        : sock_(asio::make_strand(io)), timer_(sock_.get_executor()), id_(id), device_(std::move(device)), to_(to),
          stop_(std::move(stop)), shares_(std::move(shares)) {}

    void start() {
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_after(timing().connect);
            self->timer_.async_wait([self](const std::error_code& ec) {
                if (ec || self->done_) return;
                // The connect may already have succeeded with its handler still queued when the
                // socket is closed; this flag makes connected() treat that as a failure.
                self->timed_out_ = true;
                std::error_code ignored;
                self->sock_.close(ignored);
            });
            self->sock_.async_connect(self->to_, [self](const std::error_code& ec) { self->connected(ec); });
        });
    }

private:
    void connected(const std::error_code& ec) {
        done_ = true;
        timer_.cancel();
        // The place is tried last, so a failed or late connect never takes one that would have to
        // be returned.
        if (ec || timed_out_ || !take_connection_place(*shares_.conns, Side::outgoing)) {
            std::error_code ignored;
            sock_.close(ignored);
            push_nearby_event(*shares_.events, CloseEvent{id_});
            return;
        }
        push_nearby_event(*shares_.events, OpenEvent{id_, false, std::move(device_)});
        attach_connection(std::move(sock_), id_, Side::outgoing, std::move(shares_), std::move(stop_));
    }

    tcp::socket sock_;
    asio::steady_timer timer_;
    std::uint64_t id_;
    std::string device_;
    tcp::endpoint to_;
    StopSubscription stop_;
    Shares shares_;
    bool done_ = false;
    bool timed_out_ = false;
};

}  // namespace

// The values are read whenever a timer is armed, so a change affects later waits and not those
// already running.
Timing& timing() {
    static Timing t;
    return t;
}

bool take_connection_place(ConnTable& conns, Side side) {
    auto& taken = places_of(conns, side);
    const std::size_t max = side == Side::incoming ? kMaxIncoming : kMaxOutgoing;
    auto n = taken.load();
    // A failed exchange reloads n and the limit is tested again. If two threads race for the last
    // place, one wins and the other then sees n equal to max and gets false, so the count never
    // passes the limit.
    while (n < max)
        if (taken.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& io) {
    std::error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve("0.0.0.0", "0", tcp::resolver::numeric_host | tcp::resolver::numeric_service |
                                                       tcp::resolver::passive, ec);
    if (ec) return std::unexpected(error_text(ec));
    std::optional<std::string> last;
    for (const auto& entry : found) {
        tcp::acceptor a(asio::make_strand(io));
        auto ep = entry.endpoint();
        // The chain stops at the first step that fails, leaving that step's error in ec for the
        // line below.
        if (!a.open(ep.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) && !a.bind(ep, ec) &&
            !a.listen(asio::socket_base::max_listen_connections, ec))
            return a;
        last = error_text(ec);
    }
    return std::unexpected(last.value_or("could not resolve to any address"));
}

void accept_connections(tcp::acceptor listener, StopSubscription stop, Shares shares) {
    std::make_shared<Acceptor>(std::move(listener), std::move(stop), std::move(shares))->start();
}

void connect_to_peer(asio::io_context& io, std::uint64_t id, std::string device, asio::ip::address addr,
                     std::uint16_t port, StopSubscription stop, Shares shares) {
    std::make_shared<Connector>(io, id, std::move(device), tcp::endpoint(addr, port), std::move(stop),
                                std::move(shares))
        ->start();
}

void attach_connection(tcp::socket stream, std::uint64_t id, Side side, Shares shares, StopSubscription stop) {
    std::error_code ec;
    (void)stream.set_option(tcp::no_delay(true), ec);  // small messages leave at once; a failure costs only latency
    auto& io = static_cast<asio::io_context&>(stream.get_executor().context());
    // The two directions are two descriptors of one connection, each with its own strand, so
    // the reader and the writer never wait for each other; the connection closes with the
    // second of them.
    tcp::socket sending(asio::make_strand(io));
    int fd = ::dup(stream.native_handle());
    // From a successful assign on, sending owns the new descriptor; before that it has to be
    // closed by hand.
    if (fd >= 0) (void)sending.assign(stream.local_endpoint(ec).protocol(), fd, ec);
    if (fd < 0 || ec) {
        if (fd >= 0 && !sending.is_open()) ::close(fd);
        std::error_code ignored;
        stream.close(ignored);
        // The callers have already pushed open and taken a place, and no Reader exists yet to push
        // the close and return the place.
        push_nearby_event(*shares.events, CloseEvent{id});
        give_place_back(*shares.conns, side);
        return;
    }
    auto queue = std::make_shared<SendQueue>();
    // With a broken table lock no entry is made, and the handle's release here ends the writer.
    SendHandle handle(queue);
    (void)shares.conns->map.with([&](auto& m) { m.insert_or_assign(id, std::move(handle)); });
    std::make_shared<Writer>(std::move(sending), queue)->start();
    // Started after the entry is made, because the Reader gives up at the first frame if its id is
    // not in the table.
    std::make_shared<Reader>(std::move(stream), id, side, std::move(shares), std::move(stop))->start();
}

}  // namespace wl::nearby
