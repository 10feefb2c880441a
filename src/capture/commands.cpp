/*
 * Serves the capture page with a picture, the list of windows in it and the end of the capture.
 * capture_screen stores the picture and its windows together in the Shot, so capture_windows
 * describes the same grab until capture_close empties it.
 */
#include "capture/commands.h"

#include <memory>

namespace wl::capture {

namespace {

std::optional<bool> visible_on_main(const ServicesRef& s, std::string_view label) {
    // Shared with the closure: it may still run after the wait gave up.
    auto visible = std::make_shared<std::optional<bool>>();
    if (!s->scheduler->run_on_main_and_wait([s, visible, label = std::string(label)] { *visible = s->desktop->visible(label); }))
        return std::nullopt;
    return *visible;
}

}  // namespace

std::expected<fw::Bytes, std::string> capture_screen(const ServicesRef& s, Shot& shot, std::string_view calling_window) {
    std::optional<fw::Bytes> stored;
    (void)shot.last.with([&](std::optional<CapturedShot>& last) {
        if (last && s->scheduler->now() - last->taken < s->timing.fresh) stored = last->png;
    });
    if (stored) {
        (void)s->answered.exchange(true);
        return std::move(*stored);
    }
    // An unanswered question counts like a hidden window: both differ from true and end here.
    if (visible_on_main(s, calling_window) != true) return std::unexpected(std::string("nothing yet"));

    const std::string label(calling_window);
    s->scheduler->post([s, label] { s->desktop->hide(label); });
    // Gives the main loop time to carry out the hide; otherwise the window could still be in the
    // picture.
    s->scheduler->sleep(s->timing.hide_wait);
    auto grab = s->grab();
    // Posted before the grab's result is looked at, so the window comes back after a failed grab
    // too.
    s->scheduler->post([s, label] {
        s->desktop->show(label);
        s->desktop->focus(label);
    });
    if (!grab) return std::unexpected(grab.error());

    (void)s->answered.exchange(true);
    // Copied first, since the stored shot takes the original by move.
    fw::Bytes png = grab->png;
    (void)shot.last.with([&](std::optional<CapturedShot>& last) {
        last = CapturedShot{std::move(grab->png), std::move(grab->windows), s->scheduler->now()};
    });
    return png;
}

fw::Json capture_windows(Shot& shot) {
    auto windows = shot.last.with([](std::optional<CapturedShot>& last) {
        return last ? windows_json(last->windows) : fw::Json::array();
    });
    return windows ? std::move(*windows) : fw::Json::array();
}

void capture_close(const ServicesRef& s, Shot& shot) {
    (void)s->answered.exchange(true);
    (void)shot.last.with([](std::optional<CapturedShot>& last) { last.reset(); });
    if (s->desktop->exists(kCaptureLabel)) {
        s->desktop->set_on_top(kCaptureLabel, false);
        s->desktop->hide(kCaptureLabel);
    }
}

}  // namespace wl::capture
