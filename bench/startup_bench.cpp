// Start to the first painted window, and the resident memory of the UI process once the page
// is up, for the client's main window against the fake platform and for a minimal WebKitGTK
// window loading a tiny local page, in the same run on a display of the bench's own.
// Both pages paint the same colour, and "painted" is the moment that colour covers a good
// part of the screen; both are timed from outside the same way, from the spawn on.
//   startup_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "fakes/fake_platform.h"
#include "fakes/private_bus.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

// After the others: Xlib's macros (Success, None, Status) clash with names in them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wl::bench::rss_kib;

namespace {

constexpr std::uint32_t kMark = 0x2E8B57;
constexpr const char* kPage =
    "<!doctype html><html><head><title>start</title></head>"
    "<body style=\"margin:0;background:#2e8b57;height:100vh\"></body></html>";
// A good part of a window of either size, far more than any accent of the client's own.
constexpr long kPaintedPixels = 200000;

long marked_pixels(Display* d) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, root, &a)) return -1;
    XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img) return -1;
    long n = 0;
    if (img->bits_per_pixel == 32) {
        for (int y = 0; y < a.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<long>(y) * img->bytes_per_line);
            for (int x = 0; x < a.width; ++x) n += (row[x] & 0xFFFFFF) == kMark;
        }
    } else {
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) n += (XGetPixel(img, x, y) & 0xFFFFFF) == kMark;
    }
    XDestroyImage(img);
    return n;
}

struct Start {
    double ms = 0;
    long rss = 0;
};

// One start of `program`: the time until the page is painted and the UI process's resident
// memory a second later, when the start's work has settled.
std::optional<Start> start_once(Display* d, const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const fs::path& log) {
    const auto t0 = Clock::now();
    fakes::Process p(program, args, env, log);
    if (!p.started()) return std::nullopt;
    const auto deadline = t0 + 60s;
    while (marked_pixels(d) < kPaintedPixels) {
        if (Clock::now() > deadline || !p.running()) {
            std::fprintf(stderr, "%s did not paint its page; its output:\n%s\n", program.c_str(), p.output_text().c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
    Start s;
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1s);
    s.rss = rss_kib(p.pid());
    p.stop();
    // The next start must not see this one's page.
    for (int i = 0; i < 500 && marked_pixels(d) > 0; ++i) std::this_thread::sleep_for(10ms);
    return s;
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fakes::PrivateDisplay x(1440, 900);
    fakes::PrivateBus bus;
    if (!x.started() || bus.address().empty()) {
        std::fprintf(stderr, "startup_bench: no display or bus: %s %s\n", x.error().c_str(), bus.error().c_str());
        return 1;
    }
    Display* d = XOpenDisplay(x.name().c_str());
    if (!d) return 1;
    char dir[] = "/tmp/startup-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const fs::path root(dir);
    { std::ofstream(root / "page.html") << kPage; }
    fakes::FakePlatform server;
    server.set_default_page(kPage);
    if (!server.start()) return 1;

    auto env_for = [&](const std::string& who) {
        const fs::path home = root / who;
        fs::create_directories(home);
        return fakes::environment_with({{"DISPLAY", x.name()},
                                        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                        {"HOME", home.string()},
                                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                                        {"XDG_DATA_HOME", (home / ".local/share").string()},
                                        {"XDG_CACHE_HOME", (home / ".cache").string()},
                                        {"WEFTLANE_URL", server.url()}});
    };
    const auto base_env = env_for("minimal"), client_env = env_for("client");
    const std::string page_url = "file://" + (root / "page.html").string();

    std::vector<double> base_ms, client_ms;
    std::vector<long> base_rss, client_rss;
    int status = 0;
    // The first round of each warms the file cache and makes the client's settings; not counted.
    for (int i = 0; i <= rounds && status == 0; ++i) {
        auto b = start_once(d, WL_MINIMAL_WINDOW, {page_url}, base_env, root / "minimal.log");
        auto c = start_once(d, WL_DESKTOP_PROGRAM, {"--open", "main"}, client_env, root / "client.log");
        if (!b || !c) {
            status = 1;
            break;
        }
        if (i == 0) continue;
        base_ms.push_back(b->ms), client_ms.push_back(c->ms);
        base_rss.push_back(b->rss), client_rss.push_back(c->rss);
    }
    if (status == 0) {
        const double bm = median(base_ms), cm = median(client_ms);
        const long br = median(base_rss), cr = median(client_rss);
        std::printf("%-40s %9.1f ms    %-28s %9.1f ms    ratio %.2f\n", "start to painted main window", cm,
                    "minimal WebKitGTK window", bm, cm / bm);
        std::printf("%-40s %9ld KiB   %-28s %9ld KiB   ratio %.2f\n", "UI process resident memory", cr,
                    "minimal WebKitGTK window", br, static_cast<double>(cr) / static_cast<double>(br));
        std::printf("(median of %d starts each; start times %.0f-%.0f ms and %.0f-%.0f ms)\n", rounds,
                    *std::min_element(client_ms.begin(), client_ms.end()),
                    *std::max_element(client_ms.begin(), client_ms.end()),
                    *std::min_element(base_ms.begin(), base_ms.end()),
                    *std::max_element(base_ms.begin(), base_ms.end()));
    }
    server.stop();
    XCloseDisplay(d);
    fs::remove_all(root);
    return status;
}
