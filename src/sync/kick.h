#pragma once
// The kick channel: empty messages that wake the sync thread. Unbounded, so a send never
// waits; the receiver learns when every sender is gone, or when the channel is closed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace wl::sync {

struct KickQueue {
    std::mutex m;
    std::condition_variable cv;
    std::size_t pending = 0;
    std::size_t senders = 0;
    bool closed = false;
};

// A sending end. Copies count as senders of their own; the last one gone ends the channel.
class KickSender {
public:
    explicit KickSender(std::shared_ptr<KickQueue> q);
    KickSender(const KickSender& o);
    KickSender& operator=(const KickSender&) = delete;
    ~KickSender();
    // False when the channel is closed.
    bool send() const;

private:
    std::shared_ptr<KickQueue> q_;
};

class KickReceiver {
public:
    explicit KickReceiver(std::shared_ptr<KickQueue> q) : q_(std::move(q)) {}

    enum class Woken { kick, deadline, closed };
    // Takes one message when one is there or comes before the deadline.
    Woken wait_until(std::chrono::steady_clock::time_point deadline);
    // Sleeps for the duration; false when the channel closed meanwhile.
    bool pause(std::chrono::steady_clock::duration d);
    // Takes every waiting message without waiting for more.
    void drain();

private:
    std::shared_ptr<KickQueue> q_;
};

struct KickChannel {
    std::shared_ptr<KickQueue> queue = std::make_shared<KickQueue>();
    // Stops the receiver for good, whoever still holds a sender.
    void close();
};

}  // namespace wl::sync
