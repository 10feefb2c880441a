// The TCP side on loopback: frames in order, hostile peers, the limits, connecting, and the
// writer's end. A peer here is a plain socket of the test.
#include "commands/runtime.h"
#include "nearby/connections.h"
#include "nearby/frames.h"
#include "nearby/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace wl::nearby;
using namespace std::chrono_literals;

namespace {

using wl::nearby::testing::frame;

// A blocking client socket to 127.0.0.1. It owns fd_, so destroying a Peer also ends the
// connection for the tested side. Nothing here throws: connected() tells how the connect went,
// send() gives up quietly, and read_to_end() returns none.
class Peer {
public:
    explicit Peer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel finishes the handshake for a listening socket on its own. True therefore says
        // only that something listens on the port, not that the code under test has accepted the
        // connection.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // After ten seconds without a byte recv fails, so a connection wrongly left open gives a
        // failed expectation and not a hung test. A limit that a test waits out through
        // read_to_end() has to stay below this.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        // The kernel may take only part of a large frame, so the rest is offered again. The other
        // side may have closed already: MSG_NOSIGNAL turns the SIGPIPE into an error return, and
        // the remaining bytes are dropped.
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the other side ends its direction; none on a time-out.
    std::optional<std::string> read_to_end() {
        std::string out;
        char buf[65536];
        for (;;) {
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return out;
            if (n < 0) return std::nullopt;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Ends the sending direction only. The socket can still read, which lets a test see how the
    // other side finishes.
    void shut() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // The destructor calls close() again after an explicit close; without the reset it would
        // close a number the process may have given to another descriptor by then.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One complete side: a runtime, a listener on its own port, the shared queue and connection table,
// and a stop. rt is declared first and therefore destroyed last, after the shares and the stop.
struct TestRun {
    wl::Runtime rt{2, 1};
    Shares shares{std::make_shared<EventQueue>(), std::make_shared<ConnTable>()};
    StopSetter stop;
    std::uint16_t port = 0;
    std::vector<std::string> seen;

    explicit TestRun(std::size_t max_bytes = kMaxQueuedBytes) {
        // The queue with the wanted limit must be in place before accept_connections() gets the
        // shares. Otherwise the connections would report to the queue from the initializer, which
        // events() no longer reads.
        shares.events = std::make_shared<EventQueue>(max_bytes);
        auto l = bind_listener(rt.io());
        if (!l) throw std::runtime_error(l.error());
        // Read now, because the listener is moved away on the next line.
        port = l->local_endpoint().port();
        accept_connections(std::move(*l), stop.subscribe(), shares);
    }
    ~TestRun() {
        // The stop ends the listener and the readers, clearing the map drops the send handles so
        // that the writers end, and settle() gives them time to finish while the members still
        // exist.
        stop.set();
        (void)shares.conns->map.with([](auto& m) { m.clear(); });
        settle();
    }
    // Events so far, as the page would see them, long frames shortened to their size.
    const std::vector<std::string>& events() {
        // Draining empties the queue, so seen keeps the history and each call returns the events
        // from the very first one. It also frees the queue's byte room, which matters to a test of
        // that limit.
        auto drained = drain_nearby_events(*shares.events);
        for (auto& e : *drained) {
            // Text of up to 64 bytes is shown as full JSON. A frame of 70000 bytes on connection 3
            // becomes "frame 3 of 70000", which keeps failure messages readable.
            if (auto* f = std::get_if<FrameEvent>(&e); f && f->data.size() > 64)
                seen.push_back("frame " + std::to_string(f->conn) + " of " + std::to_string(f->data.size()));
            else
                seen.push_back(event_json(e).dump());
        }
        return seen;
    }
    // Waits (a guard against a hang, not a timing assumption) until `n` events arrived.
    bool wait_events(std::size_t n) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            // At least n, not exactly n: a test that wants no further events has to compare the
            // whole list afterwards.
            if (events().size() >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Gives up silently after five seconds, so a test that depends on the count checks live()
    // itself.
    void settle() {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             shares.conns->live() > 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(2ms);
    }
    // Searches only what events() has already drained, so call it after wait_events(). The 7 skips
    // the characters "conn": with their quotes, and stoull stops at the comma, so
    // "conn":12,"incoming" gives 12. Zero means no open was seen; real ids start at 1.
    std::uint64_t last_open() {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->starts_with(R"({"t":"open")")) return std::stoull(it->substr(it->find("\"conn\":") + 7));
        return 0;
    }
};

std::string open_in(std::uint64_t id) { return R"({"t":"open","conn":)" + std::to_string(id) + R"(,"incoming":true,"device":null})"; }
std::string close_of(std::uint64_t id) { return R"({"t":"close","conn":)" + std::to_string(id) + "}"; }

}  // namespace

TEST(NearbyConnections, AcceptedConnectionReportsItsFramesInOrderThenItsClose) {
    TestRun run;
    Peer a(run.port);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(run.wait_events(1));
    auto id = run.last_open();
    // b connects only after the first event has arrived, so that id certainly belongs to a.
    Peer b(run.port);
    ASSERT_TRUE(run.wait_events(2));
    EXPECT_EQ(run.last_open(), id + 1) << "ids of back-to-back connections follow each other";

    a.send(frame("first") + frame("") + frame(std::string(kMaxFrameBytes, 'x')) + frame("last"));
    a.shut();
    // Two opens, four frames and the close of a make seven. b stays connected and silent, and adds
    // nothing more.
    ASSERT_TRUE(run.wait_events(7));
    const std::vector<std::string> want = {
        open_in(id),
        open_in(id + 1),
        R"({"t":"frame","conn":)" + std::to_string(id) + R"(,"data":"first"})",
        R"({"t":"frame","conn":)" + std::to_string(id) + R"(,"data":""})",
        "frame " + std::to_string(id) + " of " + std::to_string(kMaxFrameBytes),
        R"({"t":"frame","conn":)" + std::to_string(id) + R"(,"data":"last"})",
        close_of(id),
    };
    EXPECT_EQ(run.events(), want);
    // The local writer shut its direction down after the reader ended.
    EXPECT_EQ(a.read_to_end(), "");
}

TEST(NearbyConnections, HostilePeersAreClosedWithOneCloseAndNoFrame) {
    // timing() is shared by the whole process. The short value is set before a listener starts,
    // and the default is put back from a fresh Timing at the end.
    timing().stall = 50ms;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The lengths contain NUL bytes, hence the explicit sizes. 00 40 00 01 is 4194305, one more
    // than 4 MiB. The first three cases fail by content; the others leave the reader inside a
    // frame until the 50 ms stall ends it. Seven bytes of frame("abcdef") are the length and
    // "abc".
    const Case cases[] = {
        {"length above the limit", std::string("\x00\x40\x00\x01", 4) + "zz"},
        {"largest length field", std::string("\xff\xff\xff\xff", 4)},
        {"invalid text", frame("ok\xff")},
        {"length alone, then silence", std::string("\x00\x00\x00\x05", 4)},
        {"half a length, then silence", std::string("\x00\x00", 2)},
        {"part of a frame, then silence", frame("abcdef").substr(0, 7)},
    };
    for (const auto& c : cases) {
        TestRun run;
        Peer p(run.port);
        ASSERT_TRUE(run.wait_events(1)) << c.name;
        auto id = run.last_open();
        p.send(c.bytes);
        // The connection ends from our side: the peer reads the end without shutting its own.
        EXPECT_EQ(p.read_to_end(), "") << c.name;
        ASSERT_TRUE(run.wait_events(2)) << c.name;
        // Lets the connection finish completely, so that a second close or a stray frame would
        // show up in the comparison.
        run.settle();
        EXPECT_EQ(run.events(), (std::vector<std::string>{open_in(id), close_of(id)})) << c.name;
    }
    timing().stall = Timing{}.stall;
}

TEST(NearbyConnections, AFrameThatKeepsComingIsNotTakenForAStall) {
    timing().stall = 200ms;
    TestRun run;
    Peer p(run.port);
    ASSERT_TRUE(run.wait_events(1));
    const std::string f = frame("slowly but surely");
    // The frame has 4 + 17 = 21 bytes sent 20 ms apart, so it takes about 420 ms, twice the stall
    // of 200 ms. It gets through only if the stall is measured from the latest bytes and not from
    // the start of the frame.
    for (char c : f) {
        p.send(std::string_view(&c, 1));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(run.wait_events(2));
    EXPECT_TRUE(run.events()[1].find("slowly but surely") != std::string::npos) << run.events()[1];
    timing().stall = Timing{}.stall;
}

TEST(NearbyConnections, ConnectionsBeyondTheLimitAreClosedUnannounced) {
    TestRun run;
    // Held by pointer because a growing vector would copy Peers, and the destructor of each old
    // copy would close the descriptor the new one still uses.
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kMaxIncoming; ++i) peers.push_back(std::make_unique<Peer>(run.port));
    ASSERT_TRUE(run.wait_events(kMaxIncoming));
    Peer extra(run.port);
    // Blocks until the refused connection is closed, so the event count below is not taken too
    // early.
    EXPECT_EQ(extra.read_to_end(), "");
    EXPECT_EQ(run.events().size(), kMaxIncoming);
    // A place that comes free takes the next one.
    peers[0]->close();
    ASSERT_TRUE(run.wait_events(kMaxIncoming + 1));
    // The close event alone is not taken as proof that the place is free. A peer connecting before
    // the count drops would be turned away just like extra.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         run.shares.conns->live() >= kMaxIncoming && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    Peer next(run.port);
    ASSERT_TRUE(run.wait_events(kMaxIncoming + 2));
    EXPECT_TRUE(run.events().back().starts_with(R"({"t":"open")")) << run.events().back();
}

TEST(NearbyConnections, PeersHoldingEveryPlaceDoNotRefuseThePagesConnect) {
    TestRun run;
    // Provides the listener for the outgoing connection. It has a queue of its own, so its "open"
    // does not mix with the events of run.
    TestRun other;
    // More silent peers than there are places for them.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 40; ++i) peers.push_back(std::make_unique<Peer>(run.port));
    ASSERT_TRUE(run.wait_events(kMaxIncoming));
    for (auto& p : peers) ASSERT_TRUE(p->connected());

    auto id = next_connection_id();
    connect_to_peer(run.rt.io(), id, "desk", asio::ip::make_address("127.0.0.1"), other.port, run.stop.subscribe(),
                    run.shares);
    ASSERT_TRUE(run.wait_events(kMaxIncoming + 1));
    EXPECT_EQ(run.events().back(), R"({"t":"open","conn":)" + std::to_string(id) + R"(,"incoming":false,"device":"desk"})");
    // The outgoing connection is open, yet the incoming count has not moved: the two do not
    // compete for places.
    EXPECT_EQ(run.shares.conns->incoming.load(), kMaxIncoming);
}

// A listening socket of the test that accepts one connection and keeps it, saying nothing.
class QuietServer {
public:
    QuietServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is zero, so the kernel picks a free port and getsockname() reads it back. If
        // one of the calls fails, port_ stays 0.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~QuietServer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The bytes that arrive on the accepted connection until `n` of them are there.
    std::string read(std::size_t n) {
        // Accepting waits until the first read; the listen backlog lets the other side connect
        // before that. accept4 has no time limit here, so call read() only once the connection is
        // known to be open.
        if (conn_ < 0) {
            conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            timeval tv{10, 0};
            ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            auto got = ::recv(conn_, buf, sizeof buf, 0);
            // An end or a time-out returns the short text, which then fails the caller's
            // comparison.
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

private:
    int fd_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
};

TEST(NearbyConnections, AcceptedConnectionsLiveOnWholeFramesAndThePagesOwnDoNotTimeOut) {
    timing().incoming_idle = 2s;
    TestRun run;
    // The page's own connection, as silent as the first peer below.
    QuietServer quiet;
    auto own = next_connection_id();
    connect_to_peer(run.rt.io(), own, "desk", asio::ip::make_address("127.0.0.1"), quiet.port(), run.stop.subscribe(),
                    run.shares);
    ASSERT_TRUE(run.wait_events(1));

    Peer silent(run.port);
    ASSERT_TRUE(run.wait_events(2));
    auto silent_id = run.last_open();
    Peer trickle(run.port);
    ASSERT_TRUE(run.wait_events(3));
    auto trickle_id = run.last_open();
    Peer chatty(run.port);
    ASSERT_TRUE(run.wait_events(4));
    auto chatty_id = run.last_open();
    // For longer than the limit: one peer sends the bytes of a frame that never ends, the
    // other whole frames, both far more often than the limit.
    const std::string never_ends = std::string("\x00\x01\x00\x00", 4) + std::string(26, 'p');
    // Thirty rounds of 150 ms last at least 4.5 s, well over the 2 s limit. never_ends has 4 + 26
    // = 30 bytes, one for each round, and announces 65536 bytes of text, so no frame is ever
    // completed.
    const std::size_t rounds = 30;
    for (std::size_t i = 0; i < rounds; ++i) {
        trickle.send(never_ends.substr(i, 1));
        chatty.send(frame("m" + std::to_string(i)));
        std::this_thread::sleep_for(150ms);
    }
    // Goes through events(), so each call first takes in what has arrived since the last one.
    auto count = [&](const std::string& e) {
        const auto& seen = run.events();
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), e));
    };
    // Checked while the last bytes are fresh: had they counted, the close would still be a
    // whole limit away.
    EXPECT_EQ(count(close_of(trickle_id)), 1u) << "bytes of a frame kept the connection";
    auto frames_of_chatty = [&] {
        std::size_t n = 0;
        for (const auto& e : run.events()) n += e.starts_with(R"({"t":"frame","conn":)" + std::to_string(chatty_id) + ",");
        return n;
    };
    // Waits guard against a hang; they assume nothing about how long the work takes.
    auto wait_until = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(2ms);
        return done();
    };
    EXPECT_TRUE(wait_until([&] { return frames_of_chatty() == rounds; }));
    // The silent peer was closed from this side, the chatty one not.
    EXPECT_EQ(silent.read_to_end(), "");
    EXPECT_TRUE(wait_until([&] { return count(close_of(silent_id)) == 1; }));
    EXPECT_EQ(count(close_of(chatty_id)), 0u);
    EXPECT_EQ(count(close_of(own)), 0u) << "the page's own connection timed out";

    // The page's connection, silent for longer than the limit, still carries what it sends.
    auto sent = run.shares.conns->map.with([&](auto& m) { return m.contains(own) && m.at(own).send("still here"); });
    ASSERT_TRUE(sent && *sent);
    // Four bytes of length and the ten of "still here".
    EXPECT_EQ(quiet.read(4 + 10), frame("still here"));
    // Once the chatty peer falls silent, its turn comes.
    EXPECT_EQ(chatty.read_to_end(), "");
    EXPECT_TRUE(wait_until([&] { return count(close_of(chatty_id)) == 1; }));
    timing().incoming_idle = Timing{}.incoming_idle;
}

TEST(NearbyConnections, AConnectionWhoseTextWouldOverfillTheQueueIsClosed) {
    TestRun run(100);
    Peer p(run.port);
    ASSERT_TRUE(run.wait_events(1));
    auto id = run.last_open();
    // The first 60 bytes fit into the limit of 100, but 60 + 60 = 120 do not. Nothing may call
    // events() between this send and the read below: draining would free the room and the second
    // frame could fit.
    p.send(frame(std::string(60, 'a')) + frame(std::string(60, 'b')) + frame("never read"));
    EXPECT_EQ(p.read_to_end(), "");
    ASSERT_TRUE(run.wait_events(3));
    EXPECT_EQ(run.events(), (std::vector<std::string>{open_in(id),
                                                      R"({"t":"frame","conn":)" + std::to_string(id) + R"(,"data":")" +
                                                          std::string(60, 'a') + "\"}",
                                                      close_of(id)}));
}

TEST(NearbyConnections, ConnectSendsQueuedFramesAndShutsDownWhenClosed) {
    TestRun server;
    TestRun client;
    auto id = next_connection_id();
    connect_to_peer(client.rt.io(), id, "desk", asio::ip::make_address("127.0.0.1"), server.port,
                    client.stop.subscribe(), client.shares);
    ASSERT_TRUE(client.wait_events(1));
    EXPECT_EQ(client.events()[0], R"({"t":"open","conn":)" + std::to_string(id) + R"(,"incoming":false,"device":"desk"})");
    ASSERT_TRUE(server.wait_events(1));
    auto in = server.last_open();
    // The entry may lag the "open" by a moment.
    for (int i = 0; i < 1000; ++i) {
        // False while the entry is missing. The loop ends at the first send that succeeds, so
        // "hello" is queued exactly once.
        auto sent = client.shares.conns->map.with([&](auto& m) {
            auto it = m.find(id);
            return it != m.end() && it->second.send("hello");
        });
        if (sent && *sent) break;
        std::this_thread::sleep_for(2ms);
    }
    (void)client.shares.conns->map.with([&](auto& m) {
        // at() relies on the loop above having found the entry. The empty text must arrive as a
        // frame of its own.
        m.at(id).send("");
        m.at(id).send("bye");
        m.erase(id);  // as nearby_close: what is queued still leaves, then the end
    });
    ASSERT_TRUE(server.wait_events(5));
    EXPECT_EQ(server.events(), (std::vector<std::string>{
                                   open_in(in),
                                   R"({"t":"frame","conn":)" + std::to_string(in) + R"(,"data":"hello"})",
                                   R"({"t":"frame","conn":)" + std::to_string(in) + R"(,"data":""})",
                                   R"({"t":"frame","conn":)" + std::to_string(in) + R"(,"data":"bye"})",
                                   close_of(in),
                               }));
    // The server's reader ended and dropped its entry, so its writer ended the other way too.
    ASSERT_TRUE(client.wait_events(2));
    EXPECT_EQ(client.events()[1], close_of(id));
}

TEST(NearbyConnections, ConnectThatFailsGivesOneClose) {
    // A port nobody listens on: bound and closed again.
    std::uint16_t port;
    {
        TestRun gone;
        port = gone.port;
    }
    TestRun client;
    auto id = next_connection_id();
    connect_to_peer(client.rt.io(), id, "d", asio::ip::make_address("127.0.0.1"), port, client.stop.subscribe(),
                    client.shares);
    ASSERT_TRUE(client.wait_events(1));
    // Time for a wrong second event to arrive before the whole list is compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client.events(), std::vector<std::string>{close_of(id)});
}

TEST(NearbyConnections, StopEndsReadersAndTheListener) {
    TestRun run;
    Peer p(run.port);
    ASSERT_TRUE(run.wait_events(1));
    auto id = run.last_open();
    // The destructor of TestRun sets the stop again, which has no further effect.
    run.stop.set();
    ASSERT_TRUE(run.wait_events(2));
    EXPECT_EQ(run.events()[1], close_of(id));
    run.settle();
    EXPECT_EQ(run.shares.conns->live(), 0u);
    // The listener may close slightly after the stop is set, and until then the kernel still
    // completes connects. Keep trying until one is refused.
    for (int i = 0; i < 1000; ++i) {
        Peer late(run.port);
        if (!late.connected()) break;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(Peer(run.port).connected());
}
