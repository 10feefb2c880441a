// The real program on a desktop of two monitors side by side (1920 x 1080 each), with windows
// of another program on the second: the capture key with the pointer there captures that
// monitor, the capture page gets its picture and its windows (frontmost first, the client's
// own never), a pin opens over its cut-out's place, and its picture is handed out once.
#include <gtest/gtest.h>

// Before Xlib, whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Round 1 runs as soon as the page loads. The event listener is added before capture_start is
// invoked, so the event cannot slip by; it then runs round 2 and asks for the pin, once. Width and
// height are read from bytes 16 and 20 of the PNG, big-endian as DataView reads by default. Errors
// go into the report, so the test fails with their text instead of a timeout. The pin's byte 250
// would not survive being passed through as UTF-8 text.
constexpr const char* kCapturePage = R"(<!doctype html><html><body style="background:#234"><script>
  function report(what, body) {
    return fetch('/report?what=' + what, {method: 'POST', body: JSON.stringify(body), cache: 'no-store'});
  }
  async function round(n) {
    const out = {n: n};
    try {
      const png = new Uint8Array(await weftlane.invoke('capture_screen', {}));
      const header = new DataView(png.buffer);
      out.size = png.length;
      out.w = header.getUint32(16);
      out.h = header.getUint32(20);
      out.windows = await weftlane.invoke('capture_windows', {});
    } catch (e) { out.error = String(e); }
    await report('round', out);
  }
  (async function () {
    await round(1);
    window.addEventListener('wl-capture', async function () {
      await round(2);
      const out = {};
      try {
        out.pin = await weftlane.invoke('capture_pin', new Uint8Array([1, 2, 3, 250]),
                                        {headers: {x: '100', y: '50', w: '300', h: '200'}});
      } catch (e) { out.error = String(e); }
      await report('pinned', out);
    }, {once: true});
    // A capture while this window covers the monitor: the window is the client's own.
    await weftlane.invoke('capture_start', {});
  })();
</script></body></html>)";

// Takes its id from the address and asks for the picture twice: the first answer should be the
// bytes, the second a refusal. Both outcomes are kept in one report, along with the object that a
// start script put on the window before this script ran.
constexpr const char* kPinPage = R"(<!doctype html><html><body><script>
  (async function () {
    const id = Number(new URLSearchParams(location.search).get('id'));
    const out = {id: id, desktop: window.__WEFTLANE_DESKTOP__};
    try { out.first = Array.from(new Uint8Array(await weftlane.invoke('capture_pin_get', {id: id}))); }
    catch (e) { out.first = String(e); }
    try { await weftlane.invoke('capture_pin_get', {id: id}); out.second = 'bytes'; }
    catch (e) { out.second = String(e); }
    await fetch('/report?what=pin', {method: 'POST', body: JSON.stringify(out), cache: 'no-store'});
  })();
</script></body></html>)";

// The test's own connection: it holds the monitors (the server forgets them when its last
// client goes) and the windows of "another program".
class Desktop {
public:
    // A display that cannot be opened leaves a null pointer; the other methods use it unchecked,
    // so ok() must be asked first.
    explicit Desktop(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
    ~Desktop() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    void two_monitors() {
        ::Window root = DefaultRootWindow(d_);
        // The output passed on below points into this block, so it is freed only after the
        // monitors are set.
        XRRScreenResources* res = XRRGetScreenResources(d_, root);
        // The first takes the screen's one output, which replaces the monitor made for it.
        set_monitor(root, "LEFT", 0, res->noutput > 0 ? &res->outputs[0] : nullptr);
        set_monitor(root, "RIGHT", 1920, nullptr);
        XRRFreeScreenResources(res);
        // Waits until the server has handled the requests, so a client started afterwards finds
        // both monitors.
        XSync(d_, False);
    }

    void window(const std::string& title, int x, int y, int w, int h) {
        ::Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0x808080);
        XSetWindowAttributes a{};
        a.override_redirect = False;
        XChangeWindowAttributes(d_, win, CWOverrideRedirect, &a);
        // Format 8 means the length counts bytes, so a title with non-ASCII characters needs its
        // UTF-8 size, which size() gives.
        XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        // Xlib takes format 32 data as an array of long even where long has 64 bits, so an int
        // here would be read past its end. The id is the test's own process, not the client's,
        // which makes these windows another program's.
        long pid = getpid();
        XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(d_, win);
        XSync(d_, False);
    }

    void pointer_to(int x, int y) {
        // With no source window the move is absolute, in desktop coordinates.
        XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }

    struct Geometry {
        int x, y, w, h;
        bool viewable;
    };
    // The top-level window with this title, as the server places it.
    std::optional<Geometry> find(const std::string& title) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        std::optional<Geometry> out;
        // Lists the direct children of the root, so the positions read below are desktop
        // coordinates. A failed query gives the same empty answer as a missing title.
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return out;
        // The tree comes bottom to top and the loop ends at the first match, so of two windows
        // with one title the lower is returned.
        for (unsigned i = 0; i < n && !out; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read. A
            // window without the property still reports success, but with null data, hence the
            // second condition.
            if (XGetWindowProperty(d_, children[i], XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                                   XInternAtom(d_, "UTF8_STRING", False), &type, &format, &items, &after,
                                   &data) == Success &&
                data && std::string(reinterpret_cast<char*>(data), items) == title) {
                XWindowAttributes a;
                XGetWindowAttributes(d_, children[i], &a);
                out = Geometry{a.x, a.y, a.width, a.height, a.map_state == IsViewable};
            }
            // Freed for windows that did not match as well, since each round gets its own buffer.
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return out;
    }

private:
    void set_monitor(::Window root, const char* name, int x, RROutput* output) {
        // Room for the output is set aside here, so the count must agree with the write to
        // outputs[0] below.
        XRRMonitorInfo* m = XRRAllocateMonitor(d_, output ? 1 : 0);
        m->name = XInternAtom(d_, name, False);
        m->x = x;
        m->y = 0;
        m->width = 1920;
        m->height = 1080;
        // Millimetres: 508 x 286 for 1920 x 1080 is about 96 dots an inch, an ordinary density.
        m->mwidth = 508;
        m->mheight = 286;
        if (output) m->outputs[0] = *output;
        XRRSetMonitor(d_, root, m);
        XRRFreeMonitors(m);
    }

    Display* d_;
};

// Goes into the failure text, to show how far the client got.
std::string seen_paths(const fakes::FakePlatform& server) {
    std::string out = "requests:";
    for (const auto& r : server.requests()) out += " " + r.path + (r.query.empty() ? "" : "?" + r.query);
    return out;
}

TEST(CaptureGui, TheMonitorUnderThePointerItsWindowsAndAPinOverItsCutOut) {
    fakes::PrivateDisplay x(3840, 1080);
    ASSERT_TRUE(x.started()) << x.error();
    Desktop desk(x.name());
    ASSERT_TRUE(desk.ok());
    desk.two_monitors();
    desk.window("Back", 1920 + 100, 100, 400, 300);
    // One pixel under the 40 that a window needs, so it must be missing from the expected list.
    desk.window("Narrow", 1920 + 600, 100, 39, 300);
    // Wholly on the first monitor, so it must be missing too.
    desk.window("Left monitor", 50, 50, 300, 300);
    desk.window("Middle", 1920 + 300, 200, 500, 400);
    // Starts at 3720 on a desktop 3840 wide and at 900 on one 1080 high, so 120 x 180 of its 300 x
    // 300 remain.
    desk.window("Front", 1920 + 1800, 900, 300, 300);  // past the right edge of the desktop
    desk.pointer_to(1920 + 600, 500);

    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    // The page's request for /ready tells the test that the client is up; the key is pressed only
    // after that.
    server.set_page("/dashboard", "<!doctype html><body>dashboard<script>fetch('/ready')</script></body>");
    for (auto [path, page] : {std::pair{"/capture-window", kCapturePage}, std::pair{"/capture-pin", kPinPage}})
        server.route("GET", path, [page](const httplib::Request&, httplib::Response& res) {
            res.set_content(page, "text/html");
        });
    fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", server.url()}}, {"--open", "main"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/ready"; }, 30s))
        << client.output_text();

    auto report = [&](const std::string& what, const std::string& n = "") -> std::optional<json> {
        auto r = server.wait_for(
            [&](const fakes::RecordedRequest& q) {
                // The body is parsed only once path and kind match, as other requests need not
                // carry JSON. Without `n` the first report of that kind will do.
                return q.path == "/report" && q.param("what") == what &&
                       (n.empty() || json::parse(q.body).value("n", 0) == std::stoi(n));
            },
            30s);
        if (!r) return std::nullopt;
        return json::parse(r->body);
    };

    // The capture key, pressed on the desktop.
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"key", "--delay", "20", "ctrl+shift+q"}));
    // Positions count from the monitor's corner, so desktop x 2220 becomes 300. The order is the
    // reverse of creation, since a newly mapped window lies on top of the earlier ones.
    const json windows = json::parse(R"([
      {"x":1800,"y":900,"w":120,"h":180,"title":"Front"},
      {"x":300,"y":200,"w":500,"h":400,"title":"Middle"},
      {"x":100,"y":100,"w":400,"h":300,"title":"Back"}])");
    // Round 2 is taken while the capture window covers the monitor; the same list in both rounds
    // shows that it was not offered.
    for (const char* n : {"1", "2"}) {
        auto round = report("round", n);
        ASSERT_TRUE(round) << n << "\n" << client.output_text() << seen_paths(server);
        ASSERT_FALSE(round->contains("error")) << *round;
        EXPECT_EQ((*round)["w"], 1920) << n;
        EXPECT_EQ((*round)["h"], 1080) << n;
        // Only a floor that rules out an empty or header-only answer; the exact size depends on
        // the compression.
        EXPECT_GT((*round)["size"], 1000) << n;
        EXPECT_EQ((*round)["windows"], windows) << n;
    }
    // The capture window lies exactly over the second monitor.
    auto over = desk.find("Screen capture \u00b7 Weftlane");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->x, 1920);
    EXPECT_EQ(over->y, 0);
    EXPECT_EQ(over->w, 1920);
    EXPECT_EQ(over->h, 1080);
    EXPECT_TRUE(over->viewable);

    auto pinned = report("pinned");
    ASSERT_TRUE(pinned) << client.output_text();
    // JSON keeps null but drops undefined, so this equality shows that the call resolved to null
    // and that no error was added.
    EXPECT_EQ(*pinned, json({{"pin", nullptr}}));
    auto pin = report("pin");
    ASSERT_TRUE(pin) << client.output_text();
    EXPECT_EQ((*pin)["id"], 1);
    EXPECT_EQ((*pin)["first"], json({1, 2, 3, 250}));
    EXPECT_EQ((*pin)["second"], "gone");
    EXPECT_EQ((*pin)["desktop"], json::parse(R"({"part":"pin","separate":false,"version":"0.10.7"})"));

    // The pin covers its cut-out: the monitor at (1920, 0) plus (100, 50).
    std::optional<Desktop::Geometry> at;
    // The window may be seen before it has its final place, so the loop polls for up to 10
    // seconds. On a timeout the last state read stays in `at`, and the checks below report it.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        at = desk.find("Pinned capture \u00b7 Weftlane");
        if (at && at->viewable && at->x == 2020) break;
    }
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 2020);
    EXPECT_EQ(at->y, 50);
    EXPECT_EQ(at->w, 300);
    EXPECT_EQ(at->h, 200);
    EXPECT_TRUE(at->viewable);
    // Taken before the client stops, while its windows are still up.
    fakes::keep_screenshot(x.name(), "capture-and-pin");
    client.stop();
}

}  // namespace
