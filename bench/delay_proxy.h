#pragma once
// A TCP proxy on 127.0.0.1 that holds every piece it receives for a fixed time before it
// passes it on, in each direction: a link with a round trip of twice that time, for the
// benchmarks that show what each wait on the network costs the client. Order within a
// direction is kept, and a side's close reaches the other side once what it sent is through.
// Header only and standalone: plain sockets, poll and one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wl::bench {

class DelayProxy {
public:
    using Clock = std::chrono::steady_clock;

    // Listens at once on a free port of 127.0.0.1; each connection made to it is joined to
    // a new connection to `target_port` there. port() is 0 when it could not listen.
    DelayProxy(int target_port, std::chrono::microseconds delay) : target_(target_port), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (listener_ >= 0) ::close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~DelayProxy() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : relays_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const { return port_; }

private:
    // How often a waiting thread looks whether the proxy is being stopped.
    static constexpr int kStopCheckMs = 50;

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    static void no_delay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, kStopCheckMs) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(target_);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (server >= 0) ::close(server);
                ::close(client);
                continue;
            }
            no_delay(client);
            no_delay(server);
            std::lock_guard lock(mutex_);
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    struct Piece {
        Clock::time_point due;
        std::string bytes;
        std::size_t sent = 0;
    };

    // Direction 0 carries the client's bytes to the server, direction 1 the answers back.
    void relay(int client, int server) {
        const int from[2] = {client, server};
        const int to[2] = {server, client};
        std::deque<Piece> queue[2];
        bool reading[2] = {true, true};
        bool shut[2] = {false, false};
        bool blocked[2] = {false, false};
        bool broken = false;
        std::vector<char> buffer(256 * 1024);
        while (!stop_ && !broken && !(shut[0] && shut[1])) {
            const auto now = Clock::now();
            for (int d = 0; d < 2 && !broken; ++d) {
                blocked[d] = false;
                while (!queue[d].empty() && queue[d].front().due <= now) {
                    Piece& p = queue[d].front();
                    const ssize_t n = ::send(to[d], p.bytes.data() + p.sent, p.bytes.size() - p.sent,
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        blocked[d] = true;
                        break;
                    }
                    if (n < 0) {
                        broken = true;
                        break;
                    }
                    p.sent += static_cast<std::size_t>(n);
                    if (p.sent == p.bytes.size()) queue[d].pop_front();
                }
                if (!reading[d] && queue[d].empty() && !shut[d]) {
                    ::shutdown(to[d], SHUT_WR);
                    shut[d] = true;
                }
            }
            if (broken || (shut[0] && shut[1])) break;

            pollfd fds[4];
            int which[4], kind[4];  // direction, and 0 for a read or 1 for a write
            nfds_t count = 0;
            for (int d = 0; d < 2; ++d) {
                if (reading[d]) fds[count] = {from[d], POLLIN, 0}, which[count] = d, kind[count++] = 0;
                if (blocked[d]) fds[count] = {to[d], POLLOUT, 0}, which[count] = d, kind[count++] = 1;
            }
            auto wait = std::chrono::microseconds(kStopCheckMs * 1000);
            for (int d = 0; d < 2; ++d)
                if (!queue[d].empty() && !blocked[d])
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::max(Clock::duration::zero(), queue[d].front().due - now)));
            const timespec ts{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
            if (::ppoll(fds, count, &ts, nullptr) <= 0) continue;
            for (nfds_t i = 0; i < count; ++i) {
                if (kind[i] != 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int d = which[i];
                const ssize_t n = ::recv(from[d], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) {
                    reading[d] = false;
                    continue;
                }
                queue[d].push_back({Clock::now() + delay_, std::string(buffer.data(), static_cast<std::size_t>(n))});
            }
        }
        ::close(client);
        ::close(server);
    }

    int target_;
    std::chrono::microseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
};

}  // namespace wl::bench
