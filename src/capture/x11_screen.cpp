/*
 * Reads an X server's screen for a grab: monitor geometry, pixels as RGBA and the visible windows
 * of other processes. Each X11Screen owns its connection, registers it with the process-wide error
 * handler before sending requests, and takes it out again before closing it. The constructor reads
 * the monitors and windows() fills the window records; the int handles given out are plain indices
 * into those two vectors. So windows() has to run before minimised(), frame(), title() or
 * stacking(), and running it again gives old handles a new meaning. An index out of range makes
 * at() throw.
 */
#include "capture/x11_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace wl::capture {

namespace {

// Windows come and go while a grab reads them, so a read can meet a window that is gone.
// Xlib reports that to one process-wide handler; errors on the grab's own connections are
// dropped there (the read itself then fails), all others go on to the handler that was there
// before (the toolkit's).
std::mutex g_mutex;
// Connections of the X11Screen objects now alive. Guarded by g_mutex, since grabs on several
// threads may add and remove entries while the handler looks one up.
std::set<Display*> g_ours;
XErrorHandler g_previous = nullptr;
// Installing twice would hand on_x_error back as its own predecessor, and an error on a foreign
// connection would then recurse without end.
std::once_flag g_installed;

// The lock covers the lookup alone and is released before the earlier handler runs, so foreign
// code does not run under g_mutex. Xlib ignores the returned value.
int on_x_error(Display* d, XErrorEvent* e) {
    {
        std::lock_guard lock(g_mutex);
        if (g_ours.contains(d)) return 0;
    }
    return g_previous ? g_previous(d, e) : 0;
}

// One listed window under its two ids: geometry is read from the frame, while title, state,
// process id and type are properties of the client.
struct WindowRecord {
    ::Window frame;   // the root's child: the window manager's frame, or the window itself
    ::Window client;  // the window that carries the title
    // Index in the bottom-to-top list, so a larger number is nearer the viewer. Skipped windows
    // leave gaps in the numbers.
    std::int64_t stacking;
};

class X11Screen final : public ScreenFacility {
public:
    explicit X11Screen(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
        std::call_once(g_installed, [] { g_previous = XSetErrorHandler(on_x_error); });
        {
            // Registered before read_monitors(), so that errors from its requests are already
            // dropped.
            std::lock_guard lock(g_mutex);
            g_ours.insert(d_);
        }
        read_monitors();
    }
    ~X11Screen() override {
        {
            // Before the close: a later connection may get the same address.
            std::lock_guard lock(g_mutex);
            g_ours.erase(d_);
        }
        XCloseDisplay(d_);
    }

    std::expected<Point, std::string> pointer() override {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // False means that the pointer is on another screen of this display; rx and ry would then
        // count from that screen's root, not from root_.
        if (!XQueryPointer(d_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask))
            return std::unexpected(std::string("the pointer is on another screen"));
        return Point{static_cast<double>(rx), static_cast<double>(ry)};
    }

    // The right and bottom edges are exclusive: with monitors at x 0 and 1920, both 1920 wide, x
    // 1919 is on the first and 1920 on the second. The sums are 64-bit so that they cannot
    // overflow. Where monitors overlap, the first in the list wins.
    std::optional<int> monitor_at(std::int32_t x, std::int32_t y) override {
        for (std::size_t i = 0; i < monitors_.size(); ++i) {
            const auto& m = monitors_[i];
            if (x >= m.x && y >= m.y && std::int64_t{x} < std::int64_t{m.x} + m.width &&
                std::int64_t{y} < std::int64_t{m.y} + m.height)
                return static_cast<int>(i);
        }
        return std::nullopt;
    }

    std::expected<std::vector<int>, std::string> monitors() override {
        std::vector<int> out;
        for (std::size_t i = 0; i < monitors_.size(); ++i) out.push_back(static_cast<int>(i));
        return out;
    }

    std::expected<Corner, std::string> monitor_position(int m) override {
        return Corner{monitors_.at(m).x, monitors_.at(m).y};
    }

    std::expected<Extent, std::string> monitor_size(int m) override {
        return Extent{monitors_.at(m).width, monitors_.at(m).height};
    }

    std::expected<Image, std::string> monitor_image(int m) override {
        const auto& mon = monitors_.at(m);
        // Only the part of the monitor that lies on the screen can be read.
        const int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
        // A request reaching past the root window would fail as a whole, so the rectangle is cut
        // to the screen first. A monitor at x -100, 1920 wide, on a 1920 wide screen gives x0 0
        // and x1 1820: the picture is 1820 wide, narrower than monitor_size() says.
        const int x0 = std::max(mon.x, 0), y0 = std::max(mon.y, 0);
        const int x1 = std::min(mon.x + mon.width, sw), y1 = std::min(mon.y + mon.height, sh);
        if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("the monitor lies outside the screen"));
        return read_image(x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
    }

    std::expected<std::vector<int>, std::string> windows() override {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d_, root_, &root, &parent, &children, &count))
            return std::unexpected(std::string("the window list cannot be read"));
        // Handles from an earlier call point into these records and lose their meaning here.
        records_.clear();
        // XQueryTree lists bottom to top: a child's index is the number of windows behind it.
        for (unsigned i = count; i-- > 0;) {
            XWindowAttributes a;
            // The window may have closed since the list was read; it is skipped and the rest still
            // counts.
            if (!XGetWindowAttributes(d_, children[i], &a)) continue;
            // InputOnly windows have no pixels, and windows that are not viewable show nothing on
            // the screen.
            if (a.map_state != IsViewable || a.c_class != InputOutput || a.width <= 0 || a.height <= 0) continue;
            ::Window client = client_of(children[i]);
            // Both tests read properties, which sit on the client and not on the manager's frame.
            if (is_own(client) || is_desktop(client)) continue;
            records_.push_back({children[i], client, static_cast<std::int64_t>(i)});
        }
        if (children) XFree(children);
        std::vector<int> out;
        for (std::size_t i = 0; i < records_.size(); ++i) out.push_back(static_cast<int>(i));
        return out;
    }

    // Asks two sources, as window managers differ: the first value of WM_STATE, then the atom list
    // in _NET_WM_STATE. A window with neither property counts as not minimised.
    std::expected<bool, std::string> minimised(int w) override {
        const auto& r = records_.at(w);
        if (auto state = cardinals(r.client, atom("WM_STATE"), atom("WM_STATE")); state && !state->empty())
            if ((*state)[0] == IconicState) return true;
        if (auto states = cardinals(r.client, atom("_NET_WM_STATE"), XA_ATOM)) {
            const long hidden = static_cast<long>(atom("_NET_WM_STATE_HIDDEN"));
            if (std::ranges::find(*states, hidden) != states->end()) return true;
        }
        return false;
    }

    std::expected<Frame, std::string> frame(int w) override {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, records_.at(w).frame, &a)) return std::unexpected(std::string("gone"));
        // X reports the size without the border but the position of the border's outer corner.
        // Adding the border on both sides makes them match: 800 wide with a border of 2 gives 804.
        const std::int64_t border = 2LL * a.border_width;
        auto side = [&](int v) { return static_cast<std::int32_t>(std::min<std::int64_t>(v + border, INT32_MAX)); };
        return Frame{a.x, a.y, side(a.width), side(a.height)};
    }

    std::expected<std::string, std::string> title(int w) override {
        const ::Window client = records_.at(w).client;
        // The UTF-8 name comes first; the older WM_NAME may be in another encoding and has to be
        // converted below.
        if (auto name = property(client, atom("_NET_WM_NAME"), atom("UTF8_STRING")); name && !name->empty())
            return std::string(name->begin(), name->end());
        XTextProperty text{};
        if (!XGetWMName(d_, client, &text) || !text.value) return std::unexpected(std::string("no title"));
        std::string out;
        char** list = nullptr;
        int n = 0;
        // A positive result counts characters that could not be converted and still delivers a
        // list; negative values are errors. After an error the title is empty, not missing.
        if (Xutf8TextPropertyToTextList(d_, &text, &list, &n) >= Success && list) {
            if (n > 0 && list[0]) out = list[0];
            XFreeStringList(list);
        }
        XFree(text.value);
        return out;
    }

    std::expected<std::int64_t, std::string> stacking(int w) override { return records_.at(w).stacking; }

private:
    struct Monitor {
        int x, y, width, height;
    };

    // Runs once, in the constructor, so a monitor plugged in later is not seen by this object.
    // True asks for active monitors only. Without XRandR, or with an empty list, the whole screen
    // counts as one monitor, so monitors_ is not left empty.
    void read_monitors() {
        int event = 0, error = 0;
        if (XRRQueryExtension(d_, &event, &error)) {
            int n = 0;
            if (XRRMonitorInfo* list = XRRGetMonitors(d_, root_, True, &n)) {
                for (int i = 0; i < n; ++i) monitors_.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
                XRRFreeMonitors(list);
            }
        }
        if (monitors_.empty())
            monitors_.push_back({0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))});
    }

    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    // Reads a property of 8-bit items, or nothing if it is absent or has another type or format.
    // The length is counted in 4-byte units, so 1 << 16 allows 262144 bytes; a longer value is cut
    // there.
    std::optional<std::vector<unsigned char>> property(::Window w, Atom name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w, name, 0, 1 << 16, False, type, &actual, &format, &items, &after, &data) !=
                Success ||
            actual != type || format != 8) {
            if (data) XFree(data);
            return std::nullopt;
        }
        std::vector<unsigned char> out(data, data + items);
        XFree(data);
        return out;
    }

    // 32-bit properties arrive as longs, whatever the size of long.
    std::optional<std::vector<long>> cardinals(::Window w, Atom name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // For 32-bit items the length is the number of values: at most 1024 are read and the rest
        // is left out.
        if (XGetWindowProperty(d_, w, name, 0, 1024, False, type, &actual, &format, &items, &after, &data) != Success ||
            actual != type || format != 32) {
            if (data) XFree(data);
            return std::nullopt;
        }
        const long* values = reinterpret_cast<const long*>(data);
        std::vector<long> out(values, values + items);
        XFree(data);
        return out;
    }

    // The window inside a manager's frame that the client made (the one with WM_STATE).
    ::Window client_of(::Window top, int depth = 0) {
        if (property_exists(top, atom("WM_STATE"))) return top;
        // Bounds the recursion. The property test above comes first, so WM_STATE is still found
        // four levels below the top window, but no deeper.
        if (depth > 3) return 0;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ::Window found = 0;
        if (XQueryTree(d_, top, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) found = client_of(children[i], depth + 1);
            if (children) XFree(children);
        }
        // Only the outermost call falls back to its own window; inner calls return 0 so that the
        // search goes on with the next sibling.
        return depth == 0 && !found ? top : found;
    }

    bool property_exists(::Window w, Atom name) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // A length of 0 fetches no data; the server still reports the type, which stays 0 when the
        // property does not exist.
        int r = XGetWindowProperty(d_, w, name, 0, 0, False, AnyPropertyType, &actual, &format, &items, &after, &data);
        if (data) XFree(data);
        return r == Success && actual != 0;
    }

    // Keeps this process's windows out of the list. A window that states no process id counts as
    // foreign.
    bool is_own(::Window w) {
        auto pid = cardinals(w, atom("_NET_WM_PID"), XA_CARDINAL);
        return pid && !pid->empty() && (*pid)[0] == static_cast<long>(getpid());
    }

    bool is_desktop(::Window w) {
        auto types = cardinals(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        return types && std::ranges::find(*types, static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DESKTOP"))) != types->end();
    }

    // Tries shared memory first and falls back to XGetImage when any step of it fails, so a
    // missing extension or a refused segment costs speed, not the picture. The two kinds of image
    // need different clean-up, which `attached` decides at the end.
    std::expected<Image, std::string> read_image(int x, int y, unsigned w, unsigned h) {
        XImage* img = nullptr;
        XShmSegmentInfo shm{};
        shm.shmid = -1;
        bool attached = false;
        if (XShmQueryExtension(d_)) {
            const int screen = DefaultScreen(d_);
            img = XShmCreateImage(d_, DefaultVisual(d_, screen), DefaultDepth(d_, screen), ZPixmap, nullptr, &shm, w, h);
            if (img) {
                shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
                if (shm.shmid >= 0) {
                    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                    // Marked for removal at once: the segment goes with the last detach.
                    shmctl(shm.shmid, IPC_RMID, nullptr);
                    // shmat reports failure as -1, not null. Turned into null, it meets the same
                    // test below as a failed shmget.
                    if (shm.shmaddr == reinterpret_cast<char*>(-1)) shm.shmaddr = img->data = nullptr;
                }
                if (shm.shmaddr) {
                    shm.readOnly = False;
                    // XSync waits until the server has handled the attach. A refusal arrives as an
                    // X error, which on_x_error drops, and then shows up as a failing
                    // XShmGetImage.
                    attached = XShmAttach(d_, &shm) && XSync(d_, False) >= 0;
                    if (!attached || !XShmGetImage(d_, root_, img, x, y, AllPlanes)) attached = false;
                }
                if (!attached) release_shm(img, shm, false);
            }
        }
        if (!attached) img = XGetImage(d_, root_, x, y, w, h, AllPlanes, ZPixmap);
        if (!img) return std::unexpected(std::string("the screen cannot be read"));
        // The pixels are copied out before the release below, because img->data points into the
        // segment.
        Image out = to_rgba(img, w, h);
        if (attached) release_shm(img, shm, true);
        else XDestroyImage(img);
        return out;
    }

    // `attached` says whether the server has to let go of the segment too. The image goes before
    // the mapping, and both are reset to null, so the caller can go on to XGetImage with a clean
    // pointer.
    void release_shm(XImage*& img, XShmSegmentInfo& shm, bool attached) {
        if (attached) XShmDetach(d_, &shm);
        if (img) {
            img->data = nullptr;  // the segment is not malloc'ed memory
            XDestroyImage(img);
            img = nullptr;
        }
        if (shm.shmaddr) shmdt(shm.shmaddr);
        shm.shmaddr = nullptr;
    }

    // Position of the mask's lowest set bit: 0xff00 gives 8. A zero mask is caught because
    // countr_zero would return the full bit width, too far to shift by.
    static int shift_of(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

    static Image to_rgba(XImage* img, unsigned w, unsigned h) {
        Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
        std::uint8_t* dst = out.rgba.data();
        // The common layout, with blue, green, red and a filler byte in memory, is copied byte by
        // byte; other layouts take the slower XGetPixel path below.
        const bool bgrx = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                          img->blue_mask == 0xff && img->byte_order == LSBFirst;
        if (bgrx) {
            for (unsigned row = 0; row < h; ++row) {
                // Rows may be padded, so each one starts at a multiple of bytes_per_line, not of w
                // * 4.
                const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t{row} * img->bytes_per_line;
                for (unsigned col = 0; col < w; ++col, src += 4, dst += 4) {
                    dst[0] = src[2];
                    dst[1] = src[1];
                    dst[2] = src[0];
                    dst[3] = 255;
                }
            }
            return out;
        }
        const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
        // Scales a channel of any width to 0..255. With the 5-bit mask 0xf800 the shift is 11 and
        // max is 31, so 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131. An empty mask gives 0.
        auto channel = [](unsigned long pixel, unsigned long mask, int shift) {
            const unsigned long max = mask >> shift;
            return static_cast<std::uint8_t>(max ? ((pixel & mask) >> shift) * 255 / max : 0);
        };
        for (unsigned row = 0; row < h; ++row)
            for (unsigned col = 0; col < w; ++col, dst += 4) {
                const unsigned long p = XGetPixel(img, static_cast<int>(col), static_cast<int>(row));
                dst[0] = channel(p, img->red_mask, rs);
                dst[1] = channel(p, img->green_mask, gs);
                dst[2] = channel(p, img->blue_mask, bs);
                dst[3] = 255;
            }
        return out;
    }

    Display* d_;
    ::Window root_;
    std::vector<Monitor> monitors_;
    std::vector<WindowRecord> records_;
};

}  // namespace

// The returned object takes over the connection and closes it in its destructor.
std::expected<std::unique_ptr<ScreenFacility>, std::string> open_x11_screen(const char* display) {
    Display* d = XOpenDisplay(display);
    if (!d) return std::unexpected(std::string("the display cannot be opened"));
    return std::unique_ptr<ScreenFacility>(new X11Screen(d));
}

// The connection lives until this function returns, so the Grab is complete before it closes.
std::expected<Grab, std::string> grab_x11_screen() {
    auto screen = open_x11_screen();
    if (!screen) return std::unexpected(screen.error());
    return grab_screen(**screen);
}

}  // namespace wl::capture
