// Before Xlib, whose macros (Success, None, Status) clash with names in other headers.
#include "fakes/real_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Starts programs as child processes and inspects the X display they draw on. A child gets a copy
// of environ with chosen variables replaced, and its output goes to a log file. Process holds the
// pid and wait status, and both its queries and its destructor go through running() and stop(), so
// a child is reaped once. The window queries open a short-lived display connection, pick windows
// by pid and, where asked, by title, then read position, size or icon. Polling with a time limit
// ties the two halves together, since windows appear some time after the spawn.
extern char** environ;

namespace fakes {

namespace {

// Windows of other programs come and go while they are looked at.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Returns the child's pid, or -1 when it could not be started. The program name is looked up on
// PATH when it has no slash.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& output) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open of descriptor 1: standard error then shares that open file, so both
    // streams land in one log in the order written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    // The pointers refer into owned, so owned has to be complete before they are taken; a later
    // insert could move the strings. The list ends with a null pointer, as does envp.
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than setting errno, and pid has no dependable
    // value after a failure, so it is put back to -1.
    if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Pid and counter keep names apart between test processes and between calls: the first "client"
// log of process 4242 is client-4242-1.log.
std::filesystem::path output_file(const std::string& stem) {
    static int n = 0;
    const char* root = std::getenv("WL_TEST_ROOT");
    return std::filesystem::path(root ? root : "/tmp") / (stem + "-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(++n) + ".log");
}

struct XDisplay {
    // The error handler applies to the whole process and outlasts this connection. Xlib's default
    // handler would exit the test when a window vanishes between two requests. d is null when the
    // display cannot be opened, so callers check it first.
    explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) { XSetErrorHandler(ignore_x_errors); }
    ~XDisplay() {
        if (d) XCloseDisplay(d);
    }
    Display* d;
};

// The shown top-level windows of `pid`, found by the pid that GTK puts on them.
std::vector<Window> windows_of(Display* d, pid_t pid) {
    std::vector<Window> found;
    // True means the atom is not created: if nobody has interned it, no window can carry the
    // property and the result is empty.
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return found;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    // Lists only direct children of the root, from the bottom of the stacking order up, so front()
    // of the result is the lowest matching window.
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1) {
            XWindowAttributes attrs;
            // Xlib hands 32-bit property items back as an array of long, even where long has 64
            // bits, hence the cast.
            if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                XGetWindowAttributes(d, kids[i], &attrs) && attrs.map_state == IsViewable)
                found.push_back(kids[i]);
        }
        if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return found;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        bool replaced = false;
        // The "=" keeps the match to whole names: setting DISPLAY drops "DISPLAY=:0" but leaves
        // "DISPLAY_X=1".
        for (const auto& [name, value] : set) replaced |= v.starts_with(name + "=");
        if (!replaced) out.emplace_back(v);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::filesystem::path& output)
    : output_(output) {
    pid_ = spawn(program, args, env, output);
}

Process::~Process() { stop(); }

bool Process::running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        // A negative pid marks a reaped child: 4242 becomes -4242. Later calls then return early
        // instead of waiting for or signalling a number the system may have reused. started()
        // turns false too, so ask it before the first running().
        pid_ = -pid_;
        return false;
    }
    return true;
}

// Can be called again after the end, when it just returns the stored status. That is a raw wait
// status, to be read with WIFEXITED and WEXITSTATUS.
int Process::stop() {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    // 500 rounds of 10 ms give the program about 5 seconds to leave on SIGTERM. SIGKILL cannot be
    // caught, so the wait after it may block.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -pid_;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -pid_;
    return status_;
}

std::string Process::output_text() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ClientProcess::ClientProcess(const std::string& display, const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& args)
    : Process(std::getenv("WL_DESKTOP_BIN") ? std::getenv("WL_DESKTOP_BIN") : "weftlane-desktop", args,
              [&] {
                  auto set = env;
                  // Uses the parameter, because the base class is built before display_ exists.
                  set.emplace_back("DISPLAY", display);
                  return environment_with(set);
              }(),
              output_file("client")),
      display_(display) {}

bool ClientProcess::wait_windows(int count, std::chrono::milliseconds limit) {
    XDisplay x(display_);
    if (!x.d) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Windows are counted before the exit check, and a client that has ended stops the wait
        // early. With a zero limit nothing is looked at and the result is false.
        if (static_cast<int>(windows_of(x.d, pid()).size()) >= count) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool desktop_input(const std::string& display, const std::vector<std::string>& args) {
    Process p("xdotool", args, environment_with({{"DISPLAY", display}}), output_file("xdotool"));
    if (!p.started()) return false;
    // Waits up to about 10 seconds. stop() then returns the status running() already collected, or
    // ends a hung xdotool, whose death by signal counts as failure.
    for (int i = 0; i < 1000 && p.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = p.stop();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<Point> window_origin(const std::string& display, pid_t pid) {
    XDisplay x(display);
    if (!x.d) return std::nullopt;
    auto ws = windows_of(x.d, pid);
    if (ws.empty()) return std::nullopt;
    int rx = 0, ry = 0;
    Window child;
    // Translating the window's own (0,0) gives root coordinates, whatever its parent is.
    if (!XTranslateCoordinates(x.d, ws.front(), DefaultRootWindow(x.d), 0, 0, &rx, &ry, &child)) return std::nullopt;
    return Point{rx, ry};
}

namespace {

// The shown window of `pid` titled exactly `title`, or None.
Window titled_window(Display* d, pid_t pid, const std::string& title) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    for (Window w : windows_of(d, pid)) {
        bool match = false;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XTextProperty text{};
        // The length counts 32-bit units, so up to 4096 bytes of title are read. Xlib adds a zero
        // byte after the data, which allows the comparison as a C string. A window without this
        // property falls back to WM_NAME.
        if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                Success &&
            data) {
            match = title == reinterpret_cast<const char*>(data);
        } else if (XGetWMName(d, w, &text) && text.value) {
            match = title == reinterpret_cast<const char*>(text.value);
            XFree(text.value);
        }
        if (data) XFree(data);
        if (match) return w;
    }
    return None;
}

}  // namespace

std::optional<WindowPlace> window_place(const std::string& display, pid_t pid, const std::string& title) {
    XDisplay x(display);
    if (!x.d) return std::nullopt;
    Window w = titled_window(x.d, pid, title);
    XWindowAttributes attrs;
    int rx = 0, ry = 0;
    Window child;
    // The None test comes first so that no request is sent for a window that was not found.
    if (w == None || !XGetWindowAttributes(x.d, w, &attrs) ||
        !XTranslateCoordinates(x.d, w, DefaultRootWindow(x.d), 0, 0, &rx, &ry, &child))
        return std::nullopt;
    return WindowPlace{rx, ry, attrs.width, attrs.height};
}

std::optional<int> window_icon_width(const std::string& display, pid_t pid, const std::string& title) {
    XDisplay x(display);
    if (!x.d) return std::nullopt;
    Window w = titled_window(x.d, pid, title);
    if (w == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::optional<int> width;
    // Reads just the first two items, width and height, and leaves the pixels that follow: an icon
    // starting 48, 48 yields 48.
    if (XGetWindowProperty(x.d, w, XInternAtom(x.d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 2)
        width = static_cast<int>(reinterpret_cast<unsigned long*>(data)[0]);
    if (data) XFree(data);
    return width;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the clock, so it runs at least once even with a zero limit,
    // and once more after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Returns -1 when the screen cannot be read, which keeps failure distinct from 0 matching pixels.
long count_screen_pixels(const std::string& display, std::uint32_t rgb) {
    XDisplay x(display);
    if (!x.d) return -1;
    Window root = DefaultRootWindow(x.d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x.d, root, &attrs)) return -1;
    XImage* img = XGetImage(x.d, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
    if (!img) return -1;
    long n = 0;
    // The mask drops bits above the lower 24, so a pixel of 0xFF3366CC equals 0x3366CC. This
    // relies on a visual with 8 bits per channel and red highest.
    for (int yy = 0; yy < attrs.height; ++yy)
        for (int xx = 0; xx < attrs.width; ++xx)
            if ((XGetPixel(img, xx, yy) & 0xFFFFFF) == rgb) ++n;
    XDestroyImage(img);
    return n;
}

void keep_screenshot(const std::string& display, const std::string& name) {
    const char* dir = std::getenv("WL_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    const std::string file = (std::filesystem::path(dir) / (name + ".png")).string();
    Process p("import", {"-display", display, "-window", "root", file}, environment_with({}), output_file("import"));
    // Gives import about 10 seconds; the destructor of p ends it if it is still going. The outcome
    // is not reported, so a failed screenshot does not fail a test.
    for (int i = 0; i < 1000 && p.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace fakes
