// The capture services of the running client: its own windows, the X server or the desktop
// portal, real threads.
#include "capture/services.h"

#include "capture/picture_screen.h"
#include "capture/portal.h"
#include "capture/x11_screen.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "framework/screen.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace wl::capture {

namespace {

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// How long a thread waits for the main thread. A loop that has stopped never answers; the
// waiting task must still end, or the runtime could not be joined.
constexpr std::chrono::seconds kMainThreadAnswer{5};

int to_int(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), double{std::numeric_limits<int>::min()},
                                       double{std::numeric_limits<int>::max()}));
}

// Tells the steps that run later whether the application is still there; it dies with the
// application's states. Read on the main thread, where the application also ends.
struct AppAlive {
    fw::App* app = nullptr;
};

struct ServicesHolder {
    ServicesRef services;
};

class AppDesktop final : public Desktop {
public:
    AppDesktop(std::weak_ptr<AppAlive> alive, fw::NavigationPolicy navigation)
        : alive_(std::move(alive)), navigation_(std::move(navigation)) {}

    bool exists(std::string_view label) override { return window(label) != nullptr; }
    bool open(const fw::WindowOptions& options) override {
        auto alive = alive_.lock();
        if (!alive) return false;
        fw::WindowOptions o = options;
        o.on_navigation = navigation_;
        return alive->app->create_window(o).has_value();
    }
    // GTK places windows in logical pixels: physical ones are divided by the window's scale.
    void set_position(std::string_view label, Units units, double x, double y) override {
        if (auto w = window(label)) {
            const double f = units == Units::physical ? w->scale_factor() : 1.0;
            w->set_position(to_int(x / f), to_int(y / f));
        }
    }
    void set_size(std::string_view label, Units units, double width, double height) override {
        if (auto w = window(label)) {
            const double f = units == Units::physical ? w->scale_factor() : 1.0;
            // GTK needs a size of at least one pixel each way.
            w->set_size(std::max(to_int(width / f), 1), std::max(to_int(height / f), 1));
        }
    }
    void center(std::string_view label) override {
        if (auto w = window(label)) w->center();
    }
    void set_on_top(std::string_view label, bool on) override {
        if (auto w = window(label)) w->set_always_on_top(on);
    }
    void show(std::string_view label) override {
        if (auto w = window(label)) w->show();
    }
    void focus(std::string_view label) override {
        if (auto w = window(label)) w->focus();
    }
    void hide(std::string_view label) override {
        if (auto w = window(label)) w->hide();
    }
    void destroy(std::string_view label) override {
        if (auto w = window(label)) w->destroy();
    }
    void run_script(std::string_view label, const std::string& script) override {
        if (auto w = window(label)) w->webview().eval(script);
    }
    std::optional<bool> visible(std::string_view label) override {
        if (auto w = window(label)) return w->is_visible();
        return std::nullopt;
    }

private:
    std::shared_ptr<fw::Window> window(std::string_view label) {
        auto alive = alive_.lock();
        return alive ? alive->app->window(label) : nullptr;
    }

    std::weak_ptr<AppAlive> alive_;
    fw::NavigationPolicy navigation_;
};

class ThreadScheduler final : public Scheduler {
public:
    void post(std::function<void()> f) override { fw::run_on_main_thread(std::move(f)); }
    bool run_on_main_and_wait(std::function<void()> f) override {
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        fw::run_on_main_thread([f = std::move(f), done] {
            f();
            std::lock_guard lock(done->m);
            done->done = true;
            done->cv.notify_one();
        });
        std::unique_lock lock(done->m);
        return done->cv.wait_for(lock, kMainThreadAnswer, [&] { return done->done; });
    }
    void spawn(std::function<void()> f) override { start(std::move(f)); }
    void after(std::chrono::milliseconds delay, std::function<void()> f) override {
        start([delay, f = std::move(f)] {
            std::this_thread::sleep_for(delay);
            f();
        });
    }
    void sleep(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

private:
    static void start(std::function<void()> f) {
        try {
            std::thread(std::move(f)).detach();
        } catch (const std::system_error& e) {
            write_stderr("[weftlane] screen capture: no thread: " + std::string(e.what()) + "\n");
        }
    }
};

// The monitors and the pointer as the toolkit has them, asked on the main thread, where the
// toolkit lives. A loop that does not answer leaves the layout empty.
DesktopLayout toolkit_layout(Scheduler& scheduler) {
    auto layout = std::make_shared<DesktopLayout>();
    const bool answered = scheduler.run_on_main_and_wait([layout] {
        for (const auto& m : fw::monitors())
            layout->monitors.push_back({m.geometry.x, m.geometry.y, m.geometry.width, m.geometry.height});
        if (auto p = fw::pointer_position())
            layout->pointer = ScreenFacility::Point{static_cast<double>(p->x), static_cast<double>(p->y)};
    });
    // A closure that has not run yet may still run later: its layout is then not read here.
    if (!answered) return {};
    return std::move(*layout);
}

std::expected<Grab, std::string> grab_portal_screen(Scheduler& scheduler) {
    DesktopLayout layout = toolkit_layout(scheduler);
    auto uri = portal_screenshot(kPortalAnswer);
    if (!uri) return std::unexpected(uri.error());
    auto picture = read_portal_picture(*uri);
    if (!picture) return std::unexpected(picture.error());
    auto screen = picture_screen(std::move(layout), std::move(*picture));
    return grab_screen(*screen);
}

}  // namespace

void install_services(fw::App& app, Environment env) {
    app.manage<AppAlive>(AppAlive{&app});
    auto s = std::make_shared<Services>();
    s->shot = app.state<Shot>();
    s->pins = app.state<Pins>();
    s->desktop = std::make_shared<AppDesktop>(app.state<AppAlive>(), std::move(env.navigation));
    s->scheduler = std::make_shared<ThreadScheduler>();
    // Chosen once: the session's kind does not change while the client runs.
    if (x11_root_shows_every_window(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")))
        s->grab = [] { return grab_x11_screen(); };
    else
        s->grab = [scheduler = s->scheduler] { return grab_portal_screen(*scheduler); };
    s->page_address = std::move(env.page_address);
    s->log = write_stderr;
    s->version = std::move(env.version);
    app.manage<ServicesHolder>(ServicesHolder{std::move(s)});
}

ServicesRef services(const fw::App& app) {
    auto holder = app.state<ServicesHolder>();
    return holder ? holder->services : nullptr;
}

}  // namespace wl::capture
