// Nearby messages over loopback (the run's writer, reader and event queue) next to raw TCP
// with the same framing: messages per second and the p99 latency of one message.
//   nearby_bench [messages]
#include "commands/runtime.h"
#include "nearby/connections.h"
#include "nearby/frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

using namespace wl::nearby;
using Clock = std::chrono::steady_clock;

namespace {

// No more messages in flight than the receiving queue keeps.
constexpr std::size_t kWindow = 1'500;
// The printed "64 B" in main is literal text, so it has to change together with this length.
const std::string kMessage(64, 'm');

struct Figures {
    double per_second = 0;
    double p99_us = 0;
};

// Takes a copy because it sorts. For the 2,000 samples of measure the index is 2000 * 99 / 100 =
// 1980, which leaves 19 samples above the result. The list must not be empty.
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
}

// `send` queues one message; `received` counts what arrived so far.
Figures measure(std::size_t n, const std::function<void()>& send, const std::function<std::size_t()>& received) {
    Figures f;
    std::size_t sent = 0;
    const auto start = Clock::now();
    // The subtraction is unsigned, so received() must never run ahead of sent. With 1,500 messages
    // unanswered the sender yields until the count moves.
    while (sent < n) {
        while (sent - received() >= kWindow) std::this_thread::yield();
        send();
        ++sent;
    }
    while (received() < n) std::this_thread::yield();
    // The clock stops at the last arrival, not the last send, so messages still in flight count
    // towards the time.
    f.per_second = n / std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> lat;
    // Everything sent so far has arrived, so one message travels at a time and the next change of
    // the count can only be its arrival. The count ends at n + 2,000.
    for (int i = 0; i < 2'000; ++i) {
        auto before = received();
        auto t = Clock::now();
        send();
        while (received() == before) std::this_thread::yield();
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    f.p99_us = p99(std::move(lat));
    return f;
}

Figures nearby_figures(std::size_t n) {
    wl::Runtime rt(2, 1);
    // Both ends live in this process, each with its own queue and connection table, so the drained
    // queue holds the receiving side's events alone.
    Shares server{std::make_shared<EventQueue>(), std::make_shared<ConnTable>()};
    Shares client{std::make_shared<EventQueue>(), std::make_shared<ConnTable>()};
    StopSetter stop;
    auto l = bind_listener(rt.io());
    if (!l) std::exit(1);
    auto port = l->local_endpoint().port();
    accept_connections(std::move(*l), stop.subscribe(), server);
    auto id = next_connection_id();
    connect_to_peer(rt.io(), id, "bench", asio::ip::make_address("127.0.0.1"), port, stop.subscribe(), client);
    // The receiving side drains its queue as a page that polls all the time would.
    std::atomic<std::size_t> frames{0};
    std::atomic<bool> done{false};
    std::thread drain([&] {
        while (!done) {
            auto got = drain_nearby_events(*server.events);
            std::size_t k = 0;
            // Only frames count; other events would make received() run ahead of what was sent.
            for (const auto& e : *got) k += std::holds_alternative<FrameEvent>(e);
            if (k) frames += k;
            else std::this_thread::yield();
        }
    });
    // The send below looks the connection up with at(id), so nothing may be sent before the table
    // holds it.
    for (bool in = false; !in; std::this_thread::yield())
        in = *client.conns->map.with([&](auto& m) { return m.contains(id); });
    auto f = measure(
        n, [&] { (void)client.conns->map.with([&](auto& m) { m.at(id).send(kMessage); }); },
        [&] { return frames.load(); });
    // The thread loops until it sees this flag and uses locals by reference, so it is joined
    // before they go.
    done = true;
    drain.join();
    stop.set();
    (void)client.conns->map.with([](auto& m) { m.clear(); });
    (void)server.conns->map.with([](auto& m) { m.clear(); });
    // Leaves time between the stop and the end of the locals, of which rt, declared first, is
    // destroyed last.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return f;
}

Figures raw_figures(std::size_t n) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it into
    // the same address for connect to use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, 1);
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    int tx = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One thread can do both ends: the listening socket's backlog completes the connect before
    // accept is called.
    int rx = ::accept(ls, nullptr, nullptr);
    // Without this, Nagle's algorithm could hold a small message back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<std::size_t> frames{0};
    std::thread reader([&] {
        // Lives outside the receive loop, so a frame split between two recv calls is still put
        // together.
        FrameReader r;
        char buf[64 * 1024];
        for (;;) {
            auto got = ::recv(rx, buf, sizeof buf, 0);
            if (got <= 0) return;
            std::string_view in(buf, static_cast<std::size_t>(got));
            std::size_t k = 0;
            while (!in.empty()) {
                auto step = r.feed(in);
                in.remove_prefix(step.used);
                k += step.frame.has_value();
            }
            frames += k;
        }
    });
    auto f = measure(
        n,
        [&] {
            auto h = frame_header(static_cast<std::uint32_t>(kMessage.size()));
            // Header and payload go out in one call without being joined in a buffer first. The
            // const_cast is only for iovec's type, as writev just reads the bytes.
            iovec v[2] = {{h.data(), h.size()}, {const_cast<char*>(kMessage.data()), kMessage.size()}};
            (void)::writev(tx, v, 2);
        },
        [&] { return frames.load(); });
    ::shutdown(tx, SHUT_WR);
    // Shutting down the sending side makes recv return 0, which ends the reader; the sockets are
    // closed only after that.
    reader.join();
    ::close(tx);
    ::close(rx);
    ::close(ls);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200'000;
    auto raw = raw_figures(n);
    auto nb = nearby_figures(n);
    std::printf("nearby %zu x 64 B loopback: %.0f msg/s   raw TCP framing: %.0f msg/s   ratio %.2f (goal 0.80)\n", n,
                nb.per_second, raw.per_second, nb.per_second / raw.per_second);
    // Here a lower ratio is better, unlike the throughput above: 30 us against 20 us prints 1.50.
    std::printf("nearby p99 latency: %.1f us   raw TCP framing: %.1f us   ratio %.2f\n", nb.p99_us, raw.p99_us,
                nb.p99_us / raw.p99_us);
    return 0;
}
