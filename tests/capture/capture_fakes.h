/*
 * Scripts a screen, a desktop and a clock from plain fields, so that a test can steer the capture
 * code and read back what it did. FakeScreen answers from vectors whose indexes serve as monitor
 * and window handles, with flags that turn single queries into errors. FakeDesktop keeps the open
 * windows in a map and the requests in a list of strings. FakeScheduler queues posts and timers
 * until the test turns the loop or a step sleeps. Rig joins them in one Services object: a test
 * builds a Rig, calls a capture function, runs the clock and then checks the desktop.
 */
#pragma once
// Stand-ins for what lies outside the capture code: a screen, a desktop that records what it is
// asked, and time that passes only when the test says so. Main-thread posts and the threads
// the steps start run in the order a real run gives them.
#include "capture/grab.h"
#include "capture/services.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace capture_fakes {

using namespace wl::capture;
using ms = std::chrono::milliseconds;

// Handles are positions in `screens` and `wins` and are used unchecked, so a handle must come from
// the current vectors.
struct FakeScreen : ScreenFacility {
    struct Monitor {
        std::int32_t x = 0, y = 0;
        std::int64_t width = 0, height = 0;
        // The image size is set apart from the monitor's size because their ratio makes the scale:
        // an 800-pixel image of a 400-wide monitor gives scale 2.
        std::uint32_t image_width = 0, image_height = 0;
        bool position_ok = true, size_ok = true, image_ok = true;
    };
    struct Win {
        std::string title;
        Frame frame;
        std::optional<std::int64_t> stacking;  // none: cannot be read
        bool minimised = false, minimised_ok = true, frame_ok = true, title_ok = true;
    };
    std::optional<Point> at;  // none: the pointer cannot be read
    std::vector<Monitor> screens;
    bool list_fails = false, windows_fail = false;
    std::vector<Win> wins;

    std::expected<Point, std::string> pointer() override {
        if (!at) return std::unexpected(std::string("no pointer"));
        return *at;
    }
    std::optional<int> monitor_at(std::int32_t x, std::int32_t y) override {
        for (std::size_t i = 0; i < screens.size(); ++i) {
            const auto& m = screens[i];
            // Right and bottom edges are exclusive, so with monitors at 0..1000 and 1000..1400 the
            // pointer at x 1000 belongs to the second alone. The 64-bit widths make the sums
            // 64-bit too, so a monitor near INT32_MAX does not wrap.
            if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) return static_cast<int>(i);
        }
        return std::nullopt;
    }
    std::expected<std::vector<int>, std::string> monitors() override {
        // An error here differs from an empty `screens`: the first reaches the caller with this
        // text, the second is a successful list of nothing.
        if (list_fails) return std::unexpected(std::string("monitors unreadable"));
        std::vector<int> out;
        for (std::size_t i = 0; i < screens.size(); ++i) out.push_back(static_cast<int>(i));
        return out;
    }
    std::expected<Corner, std::string> monitor_position(int m) override {
        if (!screens[m].position_ok) return std::unexpected(std::string("x"));
        return Corner{screens[m].x, screens[m].y};
    }
    std::expected<Extent, std::string> monitor_size(int m) override {
        if (!screens[m].size_ok) return std::unexpected(std::string("x"));
        return Extent{screens[m].width, screens[m].height};
    }
    std::expected<Image, std::string> monitor_image(int m) override {
        const auto& s = screens[m];
        if (!s.image_ok) return std::unexpected(std::string("capture refused"));
        // Four bytes a pixel; widening the width first keeps the product out of 32-bit arithmetic.
        Image img{s.image_width, s.image_height, std::vector<std::uint8_t>(std::size_t{s.image_width} * s.image_height * 4)};
        // The bytes depend on the monitor, so pictures of two monitors differ: monitor 0 starts 0,
        // 7, 14 and monitor 1 starts 1, 8, 15.
        for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 7 + m);
        return img;
    }
    std::expected<std::vector<int>, std::string> windows() override {
        if (windows_fail) return std::unexpected(std::string("x"));
        std::vector<int> out;
        for (std::size_t i = 0; i < wins.size(); ++i) out.push_back(static_cast<int>(i));
        return out;
    }
    std::expected<bool, std::string> minimised(int w) override {
        if (!wins[w].minimised_ok) return std::unexpected(std::string("x"));
        return wins[w].minimised;
    }
    std::expected<Frame, std::string> frame(int w) override {
        if (!wins[w].frame_ok) return std::unexpected(std::string("x"));
        return wins[w].frame;
    }
    std::expected<std::string, std::string> title(int w) override {
        if (!wins[w].title_ok) return std::unexpected(std::string("x"));
        return wins[w].title;
    }
    std::expected<std::int64_t, std::string> stacking(int w) override {
        if (!wins[w].stacking) return std::unexpected(std::string("x"));
        return *wins[w].stacking;
    }
};

// Windows as the desktop holds them, and every request in order ("show capture").
struct FakeDesktop : Desktop {
    struct Win {
        fw::WindowOptions options;
        bool visible = false, on_top = false;
    };
    // The transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, Win, std::less<>> windows;
    // Each entry ends with a space and the label, which is how the pin tests pick out one window's
    // calls. Entries outlive the window they name.
    std::vector<std::string> calls;
    bool open_fails = false;

    Win* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }
    void note(std::string what, std::string_view label) { calls.push_back(std::move(what) + " " + std::string(label)); }
    static std::string units(Units u) { return u == Units::physical ? "px" : "lu"; }
    // to_string gives six decimals, and the point stops the zero stripping from eating whole
    // digits: 100 becomes "100.000000", then "100.", then "100", while 7.5 stays "7.5".
    static std::string num(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.ends_with('.')) s.pop_back();
        return s;
    }

    bool exists(std::string_view label) override { return find(label); }
    bool open(const fw::WindowOptions& o) override {
        // Noted before the refusal below, so a failed open still shows in the list.
        note("open", o.label);
        if (open_fails || find(o.label)) return false;
        windows[o.label] = Win{o, o.visible, o.always_on_top};
        return true;
    }
    void set_position(std::string_view label, Units u, double x, double y) override {
        if (find(label)) note("position " + num(x) + "," + num(y) + " " + units(u), label);
    }
    void set_size(std::string_view label, Units u, double w, double h) override {
        if (find(label)) note("size " + num(w) + "x" + num(h) + " " + units(u), label);
    }
    void center(std::string_view label) override {
        if (find(label)) note("center", label);
    }
    void set_on_top(std::string_view label, bool on) override {
        // The comma keeps the state change and the note under the one condition; an unknown label
        // causes neither.
        if (auto* w = find(label)) w->on_top = on, note(on ? "on_top" : "not_on_top", label);
    }
    void show(std::string_view label) override {
        if (auto* w = find(label)) w->visible = true, note("show", label);
    }
    void focus(std::string_view label) override {
        if (find(label)) note("focus", label);
    }
    void hide(std::string_view label) override {
        if (auto* w = find(label)) w->visible = false, note("hide", label);
    }
    void destroy(std::string_view label) override {
        // The note copies the label before the erase, which matters if the label points into the
        // entry being removed.
        if (find(label)) note("destroy", label), windows.erase(windows.find(label));
    }
    void run_script(std::string_view label, const std::string& script) override {
        if (find(label)) note("script " + script, label);
    }
    // Three answers: none for an unknown window, false for a hidden one, true for a shown one.
    std::optional<bool> visible(std::string_view label) override {
        if (auto* w = find(label)) return w->visible;
        return std::nullopt;
    }
};

// Time stands still until advance(); a posted closure runs when the test lets the main loop
// turn; a started thread runs at once up to its first sleep.
struct FakeScheduler : Scheduler {
    ms elapsed{0};
    std::deque<std::function<void()>> posted;
    std::multimap<ms, std::function<void()>> timers;  // equal times keep their order

    void post(std::function<void()> f) override { posted.push_back(std::move(f)); }
    // Runs in place, ahead of closures that are still waiting in `posted`.
    bool run_on_main_and_wait(std::function<void()> f) override {
        f();
        return true;
    }
    // The closure runs on the caller's stack, so spawn returns only when it has ended; a sleep
    // inside it moves the clock, drains the posts and goes on.
    void spawn(std::function<void()> f) override { f(); }
    // Keyed by absolute time: a delay of 50 asked for at 100 is due at 150.
    void after(ms delay, std::function<void()> f) override { timers.emplace(elapsed + delay, std::move(f)); }
    void sleep(ms delay) override {
        // The clock moves first, so the posts run below see the later time. Timers are left for
        // advance_to.
        elapsed += delay;
        run_main();
    }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point{} + elapsed; }

    void run_main() {
        while (!posted.empty()) {
            // Taken off the queue before it runs, since the closure may sleep and so enter this
            // loop again; left at the front it would be run twice.
            auto f = std::move(posted.front());
            posted.pop_front();
            f();
        }
    }
    // Runs everything due up to `to`, in time order, the main loop turning in between.
    void advance_to(ms to) {
        // Posts go first because they may start timers that are already due within `to`, which is
        // a point in time and not a delay.
        run_main();
        while (!timers.empty() && timers.begin()->first <= to) {
            // The earliest timer is looked up anew each round, so one started by a callback counts
            // too: with `to` at 100, a timer at 30 that asks for 50 more runs at 80 in the same
            // call.
            auto it = timers.begin();
            // Set before the callback, so its own delays count from the moment it was due.
            elapsed = it->first;
            auto f = std::move(it->second);
            timers.erase(it);
            f();
            run_main();
        }
        elapsed = to;
    }
};

// Services over the fakes; grabs answer `next_grab` (a 2 x 1 PNG stand-in with one window).
struct Rig {
    // Held by their concrete types so that tests can read the fakes' fields, while the services
    // share the same objects.
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
    std::vector<std::string> log;
    std::expected<Grab, std::string> next_grab;
    int grabs = 0;
    ServicesRef s = std::make_shared<Services>();

    explicit Rig(ShotRegion region = {1.0, 1920, 0, 1920, 1080, false}) {
        next_grab = Grab{{0x89, 'P', 'N', 'G'}, {{"Editor", 10, 20, 300, 200}}, region};
        s->shot = std::make_shared<Shot>();
        s->pins = std::make_shared<Pins>();
        s->desktop = desktop;
        s->scheduler = clock;
        // Returns a copy, so one prepared answer serves repeated grabs and a test may change it
        // between them.
        s->grab = [this] {
            ++grabs;
            return next_grab;
        };
        s->page_address = [](std::string_view path) -> std::optional<std::string> {
            return "http://localhost:9" + std::string(path);
        };
        s->log = [this](const std::string& line) { log.push_back(line); };
        s->version = "0.10.7";
    }
    // Waiting closures hold the services, which hold the clock that holds them.
    ~Rig() {
        clock->timers.clear();
        clock->posted.clear();
    }
    // The closures above hold `this`; a copied Rig's services would still use the first one's
    // fields.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
};

}  // namespace capture_fakes
