/*
 * Wakes a waiting thread by counting kicks in a shared queue instead of storing messages. Senders
 * raise the count; the receiver takes one per wait or clears them all. Each access to the queue's
 * state holds its one mutex.
 */
#include "sync/kick.h"

namespace wl::sync {

KickSender::KickSender(std::shared_ptr<KickQueue> q) : q_(std::move(q)) {
    std::lock_guard l(q_->m);
    ++q_->senders;
}

KickSender::KickSender(const KickSender& o) : KickSender(o.q_) {}

KickSender::~KickSender() {
    std::lock_guard l(q_->m);
    if (--q_->senders == 0) q_->cv.notify_all();
}

bool KickSender::send() const {
    std::lock_guard l(q_->m);
    if (q_->closed) return false;
    ++q_->pending;
    q_->cv.notify_all();
    return true;
}

KickReceiver::Woken KickReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(q_->m);
    for (;;) {
        if (q_->closed) return Woken::closed;
        if (q_->pending > 0) {
            --q_->pending;
            return Woken::kick;
        }
        // Tested after the pending count, so kicks sent before the last sender went are still
        // delivered.
        if (q_->senders == 0) return Woken::closed;
        if (q_->cv.wait_until(l, deadline) == std::cv_status::timeout) {
            // A kick or a close can land between the time-out and retaking the mutex.
            if (q_->closed) return Woken::closed;
            if (q_->pending > 0) {
                --q_->pending;
                return Woken::kick;
            }
            return Woken::deadline;
        }
    }
}

bool KickReceiver::pause(std::chrono::steady_clock::duration d) {
    std::unique_lock l(q_->m);
    // A kick fails this test and stays pending; only closing ends the sleep early.
    return !q_->cv.wait_for(l, d, [&] { return q_->closed; });
}

void KickReceiver::drain() {
    std::lock_guard l(q_->m);
    q_->pending = 0;
}

void KickChannel::close() {
    std::lock_guard l(queue->m);
    queue->closed = true;
    queue->cv.notify_all();
}

}  // namespace wl::sync
