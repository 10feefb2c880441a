/*
 * Takes a screen capture on a thread of its own, stores it, and shows the capture window over the
 * captured monitor. Window work is posted to the main thread. Each showing takes a new number and
 * starts a watchdog; if the page has not answered in time, the window is destroyed and shown once
 * more, and after a second silence the stored shot is dropped.
 */
#include "capture/window.h"

#include "base/json_text.h"

namespace wl::capture {

namespace {

// Tells a page that is already loaded about a new capture; the event itself carries no data.
constexpr const char* kCaptureEvent = "window.dispatchEvent(new CustomEvent('wl-capture',{detail:{}}))";

// Runs on the timer's thread, so it only reads the atomics and leaves the window work to the main
// thread.
void watch_capture_window(const ServicesRef& s, const ShotRegion& region, int attempt, std::uint64_t showing) {
    if (s->answered.load() || s->showings.load() != showing) return;
    s->scheduler->post([s, region, attempt, showing] { recover_capture_window(s, region, attempt, showing); });
}

}  // namespace

std::string desktop_start_script(std::string_view part, std::string_view version) {
    std::string out = "window.__WEFTLANE_DESKTOP__ = {\"part\":";
    base::append_json_string(out, part);
    out += ",\"separate\":false,\"version\":";
    base::append_json_string(out, version);
    out += "};";
    return out;
}

void capture_start(const ServicesRef& s) {
    s->scheduler->spawn([s] { run_capture_thread(s); });
}

// A failed grab returns before anything is stored or shown, so the previous shot and region stay.
void run_capture_thread(const ServicesRef& s) {
    auto grab = s->grab();
    if (!grab) {
        s->log("[weftlane] screen capture failed: " + grab.error() + "\n");
        return;
    }
    // Copied out because the cell, and later the posted call, need it after the grab's other parts
    // are moved away.
    const ShotRegion region = grab->region;
    // A broken cell keeps nothing: the shot is dropped and the window shown all the same.
    (void)s->shot->last.with([&](std::optional<CapturedShot>& last) {
        last = CapturedShot{std::move(grab->png), std::move(grab->windows), s->scheduler->now()};
    });
    (void)s->shot->region.with([&](std::optional<ShotRegion>& r) { r = region; });
    // Posted after both cells are written, so the page of this showing cannot ask before the new
    // shot is in place.
    s->scheduler->post([s, region] { show_capture_window(s, region, 0); });
}

void show_capture_window(const ServicesRef& s, const ShotRegion& region, int attempt) {
    (void)s->answered.exchange(false);
    // Raising the number makes the watchdogs of earlier showings give up: if this one is 5, a
    // watchdog holding 4 does nothing.
    const std::uint64_t showing = s->showings.fetch_add(1) + 1;
    // Must be asked before the window is opened below, or a new window would get the short wait
    // meant for a loaded page.
    const auto wait = s->desktop->exists(kCaptureLabel) ? s->timing.wait_existing : s->timing.wait_new;
    // Set before the window is opened, so a failed opening is also noticed and tried again.
    s->scheduler->after(wait, [s, region, attempt, showing] { watch_capture_window(s, region, attempt, showing); });
    if (s->desktop->exists(kCaptureLabel)) {
        place_capture_window(s, region);
        s->desktop->run_script(kCaptureLabel, kCaptureEvent);
    } else if (open_capture_window(s)) {
        place_capture_window(s, region);
    }
}

void place_capture_window(const ServicesRef& s, const ShotRegion& region) {
    const Units units = region.scaled ? Units::logical : Units::physical;
    auto& d = *s->desktop;
    // Placed and sized before it is shown, since a new window is made hidden and should not appear
    // elsewhere first.
    d.set_position(kCaptureLabel, units, region.x, region.y);
    d.set_size(kCaptureLabel, units, region.width, region.height);
    d.set_on_top(kCaptureLabel, true);
    d.show(kCaptureLabel);
    d.focus(kCaptureLabel);
}

bool open_capture_window(const ServicesRef& s) {
    auto url = s->page_address("/capture-window");
    if (!url) return false;
    fw::WindowOptions o;
    o.label = std::string(kCaptureLabel);
    o.url = std::move(*url);
    o.title = "Screen capture \u00b7 Weftlane";
    o.decorations = false;
    o.resizable = false;
    o.visible = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.background = fw::Color{0, 0, 0, 255};
    o.start_scripts = {desktop_start_script("capture", s->version)};
    return s->desktop->open(o);
}

// Makes the window hidden and ahead of time, so a later showing finds it and only sends the event.
void ensure_capture_window(const ServicesRef& s) {
    if (!s->desktop->exists(kCaptureLabel)) (void)open_capture_window(s);
}

void recover_capture_window(const ServicesRef& s, const ShotRegion& region, int attempt, std::uint64_t showing) {
    // Checked again here: the page may have answered after the watchdog looked, and a newer
    // showing has a watchdog of its own.
    if (s->answered.load() || s->showings.load() != showing) return;
    s->log("[weftlane] the capture window did not answer (attempt " + std::to_string(attempt) + "); made again\n");
    if (s->desktop->exists(kCaptureLabel)) s->desktop->destroy(kCaptureLabel);
    // Only attempt 0 leads to another showing, as attempt 1. When that fails too, the code falls
    // through and empties the shot, while the region stays.
    if (attempt == 0) {
        s->scheduler->after(s->timing.retry_delay, [s, region, showing] {
            s->scheduler->post([s, region, showing] {
                // A capture started meanwhile shows its own region.
                if (s->showings.load() == showing) show_capture_window(s, region, 1);
            });
        });
        return;
    }
    (void)s->shot->last.with([](std::optional<CapturedShot>& last) { last.reset(); });
}

}  // namespace wl::capture
