#pragma once
// What the capture steps reach beyond the managed states: the desktop's windows (main thread
// only), time and threads, the screen, the platform's page addresses and the log. The running
// client has one Services (install_services); tests build their own over fakes.
#include "capture/shot.h"
#include "framework/window.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wl::capture {

inline constexpr std::string_view kCaptureLabel = "capture";

// Every wait of screen capture, in one place so tests can shorten them.
struct Timing {
    std::chrono::milliseconds wait_existing{5'000};  // for the page of a window that was there
    std::chrono::milliseconds wait_new{20'000};      // for the page of a window just made
    std::chrono::milliseconds retry_delay{300};      // before the window is made again
    std::chrono::milliseconds hide_wait{300};        // a hidden window leaves the screen
    std::chrono::milliseconds fresh{60'000};         // a stored shot younger than this is served
};

enum class Units { physical, logical };

// Window operations, on the main thread. A missing window makes every call a no-op, and no
// call reports a failure: the capture steps carry on whatever the desktop does.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual bool exists(std::string_view label) = 0;
    // Makes the window; the navigation filter of platform pages is the desktop's to add.
    virtual bool open(const fw::WindowOptions& options) = 0;
    virtual void set_position(std::string_view label, Units units, double x, double y) = 0;
    virtual void set_size(std::string_view label, Units units, double width, double height) = 0;
    virtual void center(std::string_view label) = 0;
    virtual void set_on_top(std::string_view label, bool on) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void destroy(std::string_view label) = 0;
    virtual void run_script(std::string_view label, const std::string& script) = 0;
    virtual std::optional<bool> visible(std::string_view label) = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs f on the main thread later (a failure to post drops it).
    virtual void post(std::function<void()> f) = 0;
    // Runs f on the main thread and waits for it, from another thread; false when it has not
    // run within a few seconds (a loop that stopped never runs it).
    virtual bool run_on_main_and_wait(std::function<void()> f) = 0;
    // Runs f on a new thread of its own, nobody waiting for it.
    virtual void spawn(std::function<void()> f) = 0;
    // A new thread that sleeps for `delay`, then runs f.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> f) = 0;
    // Blocks the calling thread.
    virtual void sleep(std::chrono::milliseconds delay) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
};

struct Services {
    std::shared_ptr<Shot> shot;
    std::shared_ptr<Pins> pins;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<Scheduler> scheduler;
    std::function<std::expected<Grab, std::string>()> grab;
    // The platform's address joined with a path (and query); nothing when that fails.
    std::function<std::optional<std::string>(std::string_view path)> page_address;
    std::function<void(const std::string& line)> log;  // one whole line for standard error
    std::string version;
    Timing timing;

    // False while a shown capture window's page has neither fetched its picture nor closed.
    std::atomic<bool> answered{true};
    // The number of the latest showing: a watchdog acts only while its own showing is it.
    std::atomic<std::uint64_t> showings{0};
};
using ServicesRef = std::shared_ptr<Services>;

// The running application's: its windows (platform pages held to `navigation`), the X
// server, threads and standard error. Registered with the application's states; main thread.
struct Environment {
    std::function<std::optional<std::string>(std::string_view path)> page_address;
    fw::NavigationPolicy navigation;
    std::string version;
};
void install_services(fw::App& app, Environment env);
// Nothing before install_services.
ServicesRef services(const fw::App& app);

}  // namespace wl::capture
