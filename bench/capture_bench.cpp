// One capture of a 1920 x 1080 monitor (the grab through shared memory, the window list and the
// fast PNG) next to ImageMagick's `import -window root` of the same screen, in the same run.
// The screen is a server of the benchmark's own, painted with a busy picture (text-like
// stripes, gradients and noise) so the encoder has real work. Goal: a third of import's time.
#include "capture/png.h"
#include "capture/x11_screen.h"
#include "fakes/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A window over the whole screen holding the busy picture; the connection stays open.
Display* paint_screen(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return nullptr;
    const int w = 1920, h = 1080, screen = DefaultScreen(d);
    ::Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0);
    XMapWindow(d, win);
    XSync(d, False);
    std::vector<char> pixels(std::size_t{w} * h * 4);
    unsigned seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245 + 12345;
            auto* p = reinterpret_cast<unsigned char*>(&pixels[(static_cast<std::size_t>(y) * w + x) * 4]);
            const bool text = (y / 14) % 3 != 2 && ((x * 7 + y * 3) % 11 < 4);
            p[0] = static_cast<unsigned char>(text ? 20 : (x * 255 / w));
            p[1] = static_cast<unsigned char>(text ? 20 : (y * 255 / h));
            p[2] = static_cast<unsigned char>(x < w / 3 ? (seed >> 16) : 200);
            p[3] = 0;
        }
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, pixels.data(), w, h, 32, 0);
    XPutImage(d, win, DefaultGC(d, screen), img, 0, 0, 0, 0, w, h);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(d, False);
    return d;
}

bool run_import(const std::string& display, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        execlp("import", "import", "-window", "root", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    fakes::PrivateDisplay x(1920, 1080);
    if (!x.started()) {
        std::fprintf(stderr, "no display: %s\n", x.error().c_str());
        return 1;
    }
    Display* painter = paint_screen(x.name());
    if (!painter) return 1;
    setenv("DISPLAY", x.name().c_str(), 1);

    constexpr int rounds = 10;
    std::size_t png_bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto grab = wl::capture::grab_x11_screen();
        if (!grab) {
            std::fprintf(stderr, "grab failed: %s\n", grab.error().c_str());
            return 1;
        }
        png_bytes = grab->png.size();
    }
    const double ours = seconds_since(t0) / rounds;

    // The parts: reading the monitor's pixels, and the PNG.
    double read = 0, encode = 0;
    for (int i = 0; i < rounds; ++i) {
        auto screen = wl::capture::open_x11_screen();
        if (!screen) return 1;
        t0 = std::chrono::steady_clock::now();
        auto image = (*screen)->monitor_image(0);
        read += seconds_since(t0);
        if (!image) return 1;
        t0 = std::chrono::steady_clock::now();
        auto png = wl::capture::encode_png(*image);
        encode += seconds_since(t0);
        if (!png) return 1;
    }
    std::printf("  of which: pixels %.4f s, png %.4f s\n", read / rounds, encode / rounds);

    const std::string out = "/tmp/capture_bench_" + std::to_string(getpid()) + ".png";
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!run_import(x.name(), out)) {
            std::fprintf(stderr, "import failed (is imagemagick installed?)\n");
            return 1;
        }
    const double theirs = seconds_since(t0) / rounds;
    std::remove(out.c_str());
    XCloseDisplay(painter);

    std::printf("capture 1920x1080 grab+png: %.4f s (%zu bytes)   import -window root: %.4f s   ratio %.2f (goal <= 0.33)\n",
                ours, png_bytes, theirs, ours / theirs);
    return 0;
}
