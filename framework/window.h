#pragma once
// Native windows, each known by its label and holding one web view. All calls on the main
// thread; a Window whose native window is gone answers harmlessly (false, nothing, no-op).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/webview.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace fw {

class App;

struct Color {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
    std::string label;
    // What the web view loads first: an absolute address, or a path (with an optional query)
    // under the local origin, such as "index.html" or "sync.html?view=panel". Empty: nothing.
    std::string url;
    std::string title;
    int width = 800, height = 600;   // logical inner size
    int min_width = 0, min_height = 0;
    std::optional<int> x, y;         // logical outer position
    bool center = false;
    bool decorations = true;
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool maximized = false;
    std::optional<Color> background;
    std::vector<std::uint8_t> icon;  // PNG or SVG bytes; empty: none
    std::vector<std::string> start_scripts;  // run at document start in the top frame
    bool drag_drop = true;           // false: the web view takes no dropped files or text
    NavigationPolicy on_navigation;  // empty: every navigation allowed, no new windows
    // A new-window request the policy allows opens in a window the framework makes for it,
    // labelled after this one (label + ":popup-" + a number), sharing this web view's session
    // and held to the same navigation policy; window.close() in it destroys it. Without this,
    // allowing a new-window request only means the policy has dealt with it.
    bool popups = false;
    LoadFailedHook on_load_failed;
};

struct WindowEvent {
    enum class Kind { focused, unfocused, close_requested, destroyed };
    Kind kind;
    // close_requested only: a handler that sets this keeps the window open.
    bool prevent_close = false;
};

class Window;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

struct Size {
    int width = 0, height = 0;
};
struct Position {
    int x = 0, y = 0;
};

class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    App& app() const { return *app_; }
    WebView& webview() { return *webview_; }
    bool alive() const { return widget_ != nullptr; }

    void show();
    void hide();
    void focus();
    void minimize();
    void unminimize();
    void maximize();
    void unmaximize();
    void toggle_maximize();
    void set_fullscreen(bool on);
    // Asks to close as the window manager's close button does: the close-requested event
    // goes to the handlers, which may refuse it; otherwise the window is destroyed.
    void close();
    // Destroys the window without asking; the destroyed event still fires.
    void destroy();
    void set_title(const std::string& title);
    // Starts a window-manager move with the pointer, as a drag region does.
    void start_dragging();

    bool is_visible() const;
    bool is_focused() const;
    bool is_minimized() const;
    bool is_maximized() const;
    bool is_fullscreen() const;
    bool is_decorated() const;
    bool is_resizable() const;
    bool is_always_on_top() const { return always_on_top_; }
    std::string title() const;

    // Geometry. Logical units are what GTK uses; physical = logical * scale factor.
    double scale_factor() const;
    Size inner_size() const;
    Size outer_size() const;
    Position outer_position() const;
    Position inner_position() const;
    Size physical_inner_size() const;
    Position physical_outer_position() const;
    void set_size(int width, int height);
    void set_position(int x, int y);
    void set_always_on_top(bool on);
    // Centres a window that is not shown yet on its monitor.
    void center();

    // Handlers of this window's events, called after the application's handler.
    void on_event(WindowEventHandler handler);

    GtkWidget* native() const { return widget_; }

private:
    friend class App;
    friend GtkWidget* open_popup(Window& opener, WebKitNavigationAction* action);
    struct Internals;
    Window(App& app, std::string label);
    bool deliver(WindowEvent& ev);

    App* app_;
    std::string label_;
    GtkWidget* widget_ = nullptr;
    std::unique_ptr<WebView> webview_;
    std::vector<WindowEventHandler> handlers_;
    bool always_on_top_ = false;
    bool maximized_ = false, fullscreen_ = false, minimized_ = false;
    unsigned save_source_ = 0;
};

}  // namespace fw
