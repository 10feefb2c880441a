/*
 * Builds GTK windows that each hold one WebKit view, and carries events and geometry between GTK
 * and the application. App::create_window and popup both go through Internals::make, which
 * connects GTK's signals to the static handlers here; these refresh cached flags, schedule saves
 * of the geometry and pass events on through deliver. The application's map of windows holds a
 * shared reference to each by label until its destroy signal arrives. widget_ marks whether the
 * native window still exists: on_destroy clears it, and methods that reach GTK test it first.
 */
#include "framework/window.h"

#include <gdk/gdk.h>

#include "framework/app_internal.h"
#include "framework/log.h"
#include "framework/main_thread.h"

namespace fw {

struct Window::Internals {
    // Builds the window and its web view; a related view makes it that view's popup.
    static std::shared_ptr<Window> make(App& app, const WindowOptions& o, WebKitWebView* related);
    // Gives back the view WebKit is to load the new page into, or null when the opener has already
    // lost its widget or view.
    static GtkWidget* popup(Window& opener);

    // TRUE stops GTK's default answer to a delete event, which is to destroy the widget. FALSE
    // lets that go on, and the destroy signal then leads to on_destroy.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        WindowEvent ev{WindowEvent::Kind::close_requested};
        return w->deliver(ev) ? TRUE : FALSE;
    }

    // Common end of close(), destroy(), the destructor and a popup's window.close(). GTK may emit
    // destroy more than once, so a cleared widget_ means the work is done.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (!w->widget_) return;
        // Keep the object alive through the handlers even though the app drops it now.
        auto keep = w->app_->window(w->label_);
        if (w->webview_ && w->webview_->view_) {
            // Cut these signals first, so that nothing the view or its content manager emits
            // during teardown arrives with a WebView that is going away.
            g_signal_handlers_disconnect_by_data(w->webview_->view_, w->webview_.get());
            if (auto* ucm = webkit_web_view_get_user_content_manager(w->webview_->view_))
                g_signal_handlers_disconnect_by_data(ucm, w->webview_.get());
            w->webview_->listeners_.clear();
        }
        // Written at once, because the timer that might have written it later is removed next.
        // That timer holds a bare Window pointer and must not outlive the object.
        save_state(*w);
        if (w->save_source_) g_source_remove(w->save_source_);
        w->save_source_ = 0;
        g_signal_handlers_disconnect_by_data(w->widget_, w);
        w->widget_ = nullptr;
        if (w->webview_) w->webview_->view_ = nullptr;
        auto& windows = w->app_->impl_->windows;
        // Erase the entry only if it is still this window. Doing it before the destroyed event
        // lets a handler create a new window under the same label; from here the local reference
        // keeps this object alive.
        if (auto it = windows.find(w->label_); it != windows.end() && it->second.get() == w) windows.erase(it);
        WindowEvent ev{WindowEvent::Kind::destroyed};
        w->deliver(ev);
    }

    // FALSE passes the event on to GTK's own focus handling, which must still run.
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        WindowEvent ev{WindowEvent::Kind::focused};
        static_cast<Window*>(data)->deliver(ev);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        WindowEvent ev{WindowEvent::Kind::unfocused};
        static_cast<Window*>(data)->deliver(ev);
        return FALSE;
    }

    // new_window_state holds the whole state, not just what changed, so each flag can be set
    // afresh. They must be set before schedule_save, because record reads them to decide whether
    // the geometry counts.
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        w->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        w->minimized_ = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        schedule_save(*w);
        return FALSE;
    }

    // A drag or resize sends a stream of these; each updates the record in memory, while the timer
    // limits the writes to disk.
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        schedule_save(*static_cast<Window*>(data));
        return FALSE;
    }

    // The label is the key unless key_for maps it to another. Nothing comes back when the
    // application keeps no window states, and the save functions then do nothing.
    static std::optional<std::string> state_key(Window& w) {
        auto& impl = *w.app_->impl_;
        if (!impl.ws) return std::nullopt;
        if (impl.ws_settings.key_for) return impl.ws_settings.key_for(w.label_);
        return w.label_;
    }

    // The size and position kept are those of the plain window: a maximized or full-screen
    // window keeps the geometry it will return to.
    static void record(Window& w) {
        auto key = state_key(w);
        if (!key || !w.widget_ || !gtk_widget_get_realized(w.widget_)) return;
        auto& store = *w.app_->impl_->ws;
        // Starting from the stored record is what preserves the plain geometry: a window stored as
        // 900 by 600 and recorded while maximized keeps 900 and 600, with maximized now true.
        WindowState s = store.get(*key).value_or(WindowState{});
        if (!w.maximized_ && !w.fullscreen_ && !w.minimized_) {
            // The counterparts of gtk_window_move and gtk_window_set_default_size, with which make
            // restores these values.
            gtk_window_get_position(GTK_WINDOW(w.widget_), &s.x, &s.y);
            gtk_window_get_size(GTK_WINDOW(w.widget_), &s.width, &s.height);
        }
        // Being minimized only holds back the geometry above; it is not stored, so a window does
        // not come back minimized.
        s.maximized = w.maximized_;
        s.fullscreen = w.fullscreen_;
        store.put(*key, s);
    }

    // A failed write is logged and otherwise ignored; the record stays in memory for the next
    // save.
    static void save_state(Window& w) {
        if (!state_key(w)) return;
        record(w);
        if (auto r = w.app_->impl_->ws->save(); !r) log_line("window state not saved: " + r.error());
    }

    // The first change starts the timer and later ones only update the record, without pushing the
    // deadline back. Ten moves within one delay thus give one write with the last position, and a
    // long drag still gets saved along the way.
    static void schedule_save(Window& w) {
        if (!state_key(w)) return;
        record(w);
        if (w.save_source_) return;
        w.save_source_ = g_timeout_add(kWindowStateSaveDelayMs, [](gpointer data) -> gboolean {
            auto* win = static_cast<Window*>(data);
            // The source ends with this call. A stale id would keep schedule_save from starting
            // another timer and make on_destroy remove a source that no longer exists.
            win->save_source_ = 0;
            save_state(*win);
            return G_SOURCE_REMOVE;
        }, &w);
    }
};

Window::Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}

// widget_ is still set only if the native window was not destroyed before; the call then runs
// on_destroy synchronously, while the members still exist.
Window::~Window() {
    if (widget_) gtk_widget_destroy(widget_);
}

// Every handler runs, even after one has set prevent_close, and they share one event, so a later
// handler sees and may change what an earlier one set. The result matters to on_delete alone.
bool Window::deliver(WindowEvent& ev) {
    auto call = [&](const WindowEventHandler& h) {
        try {
            h(*this, ev);
        } catch (const std::exception& e) {
            // An exception must not unwind through the GTK C code that emitted the signal. The
            // remaining handlers still get the event.
            log_line(std::string("window event handler failed: ") + e.what());
        }
    };
    if (app_->impl_->cfg.window_event) call(app_->impl_->cfg.window_event);
    auto handlers = handlers_;  // a handler may add another
    for (auto& h : handlers) call(h);
    return ev.prevent_close;
}

void Window::on_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

#define FW_WIN GTK_WINDOW(widget_)

void Window::show() {
    if (!widget_) return;
    gtk_widget_show(widget_);
}
void Window::hide() {
    if (widget_) gtk_widget_hide(widget_);
}
void Window::focus() {
    if (widget_) gtk_window_present(FW_WIN);
}
void Window::minimize() {
    if (widget_) gtk_window_iconify(FW_WIN);
}
void Window::unminimize() {
    if (widget_) gtk_window_deiconify(FW_WIN);
}
void Window::maximize() {
    if (widget_) gtk_window_maximize(FW_WIN);
}
void Window::unmaximize() {
    if (widget_) gtk_window_unmaximize(FW_WIN);
}
void Window::toggle_maximize() {
    if (!widget_) return;
    if (is_maximized()) unmaximize();
    else maximize();
}
void Window::set_fullscreen(bool on) {
    if (!widget_) return;
    if (on) gtk_window_fullscreen(FW_WIN);
    else gtk_window_unfullscreen(FW_WIN);
}
// GTK queues a delete event, so on_delete runs on a later turn of the main loop and the window
// still exists when this returns.
void Window::close() {
    if (widget_) gtk_window_close(FW_WIN);
}
// Skips the delete event, so on_destroy runs before this returns. If the map held the last
// reference, the Window itself is gone by then: touch no member after the call.
void Window::destroy() {
    if (widget_) gtk_widget_destroy(widget_);
}
void Window::set_title(const std::string& t) {
    if (widget_) gtk_window_set_title(FW_WIN, t.c_str());
}
void Window::start_dragging() {
    if (!widget_) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // No button event is at hand here, so the pointer's root position is asked from the device and
    // the current time stands in for the event's. The 1 is the primary button, whose release ends
    // the move.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(FW_WIN, 1, x, y, GDK_CURRENT_TIME);
}

bool Window::is_visible() const { return widget_ && gtk_widget_get_visible(widget_); }
bool Window::is_focused() const { return widget_ && gtk_window_is_active(FW_WIN); }
bool Window::is_minimized() const { return widget_ && minimized_; }
bool Window::is_maximized() const { return widget_ && (maximized_ || gtk_window_is_maximized(FW_WIN)); }
bool Window::is_fullscreen() const { return widget_ && fullscreen_; }
bool Window::is_decorated() const { return widget_ && gtk_window_get_decorated(FW_WIN); }
bool Window::is_resizable() const { return widget_ && gtk_window_get_resizable(FW_WIN); }
std::string Window::title() const {
    if (!widget_) return {};
    // GTK returns null for a title that was never set, and a std::string must not be built from
    // null.
    const char* t = gtk_window_get_title(FW_WIN);
    return t ? t : "";
}

double Window::scale_factor() const { return widget_ ? gtk_widget_get_scale_factor(widget_) : 1.0; }
Size Window::inner_size() const {
    Size s;
    if (widget_) gtk_window_get_size(FW_WIN, &s.width, &s.height);
    return s;
}
// Before the widget has a GDK window there is no frame to measure, and the inner size is the
// answer.
Size Window::outer_size() const {
    Size s = inner_size();
    if (widget_) {
        if (GdkWindow* g = gtk_widget_get_window(widget_)) {
            GdkRectangle r;
            gdk_window_get_frame_extents(g, &r);
            s = {r.width, r.height};
        }
    }
    return s;
}
Position Window::outer_position() const {
    Position p;
    if (widget_) gtk_window_get_position(FW_WIN, &p.x, &p.y);
    return p;
}
// The GDK window's origin leaves out the window manager's frame; without a GDK window the outer
// position is returned.
Position Window::inner_position() const {
    Position p = outer_position();
    if (widget_) {
        if (GdkWindow* g = gtk_widget_get_window(widget_)) gdk_window_get_origin(g, &p.x, &p.y);
    }
    return p;
}
// GTK's scale factor is a whole number, so the casts lose nothing: 800 by 600 at factor 2 gives
// 1600 by 1200.
Size Window::physical_inner_size() const {
    Size s = inner_size();
    double f = scale_factor();
    return {static_cast<int>(s.width * f), static_cast<int>(s.height * f)};
}
Position Window::physical_outer_position() const {
    Position p = outer_position();
    double f = scale_factor();
    return {static_cast<int>(p.x * f), static_cast<int>(p.y * f)};
}
void Window::set_size(int width, int height) {
    if (widget_) gtk_window_resize(FW_WIN, width, height);
}
void Window::set_position(int x, int y) {
    if (widget_) gtk_window_move(FW_WIN, x, y);
}
void Window::set_always_on_top(bool on) {
    if (!widget_) return;
    gtk_window_set_keep_above(FW_WIN, on);
    // GTK has no getter for this hint, so the last value asked for is kept for is_always_on_top.
    always_on_top_ = on;
}
void Window::center() {
    if (widget_) gtk_window_set_position(FW_WIN, GTK_WIN_POS_CENTER);
}

#undef FW_WIN

// ---- creation -----------------------------------------------------------------------------

namespace {
// The loader recognises the format from the bytes. The pixbuf belongs to the loader and the window
// takes its own reference, so only the loader is released here.
void set_icon(GtkWindow* win, const std::vector<std::uint8_t>& icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), &err) && gdk_pixbuf_loader_close(loader, &err)) {
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, pb);
    } else {
        log_line(std::string("window icon not loaded: ") + (err ? err->message : "unknown format"));
        // A loader must be closed before its last reference goes; closing one that is closed
        // already does nothing.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (err) g_error_free(err);
    g_object_unref(loader);
}
// The application's own icon, for windows that bring none.
void set_icon(GtkWindow* win, const TrayPicture& icon) {
    // The pixels must be RGBA rows without padding, so 32 by 32 needs exactly 4096 bytes; with
    // fewer, GDK would read past the end. Widening before the multiplication keeps large sizes
    // from overflowing int.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return;
    // g_bytes_new copies the pixels and the pixbuf holds its own reference to the copy, so the
    // icon does not depend on the caller's buffer.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    if (!pb) return;
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
}
}  // namespace

void install_webview_signals(WebView& wv);

std::expected<std::shared_ptr<Window>, std::string> App::create_window(const WindowOptions& o) {
    if (!is_main_thread()) return std::unexpected("windows are made on the main thread");
    if (o.label.empty()) return std::unexpected("a window needs a label");
    // Labels must be unique: emplace in make would leave the old entry in place and the new window
    // without an owner.
    if (impl_->windows.contains(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
    return Window::Internals::make(*this, o, nullptr);
}

// Does not check the label; callers must pass one that is free. The order matters: scripts go in
// before the view exists, hooks and signals before the first load, and the map entry before the
// window is shown.
std::shared_ptr<Window> Window::Internals::make(App& app, const WindowOptions& o, WebKitWebView* related) {
    auto* impl_ = app.impl_.get();
    // make_shared cannot reach the private constructor.
    std::shared_ptr<Window> w(new Window(app, o.label));
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(widget);
    w->widget_ = widget;
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry g{};
        g.min_width = o.min_width;
        g.min_height = o.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, o.decorations);
    gtk_window_set_resizable(win, o.resizable);
    gtk_window_set_keep_above(win, o.always_on_top);
    w->always_on_top_ = o.always_on_top;
    gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, o.skip_taskbar);
    if (o.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // Zero is a valid coordinate, so the test is whether both are present, not their values.
    if (o.x && o.y) gtk_window_move(win, *o.x, *o.y);
    if (!o.icon.empty()) set_icon(win, o.icon);
    else if (const auto& own = app.default_window_icon()) set_icon(win, *own);
    bool maximize = o.maximized, fullscreen = false;

    // A kept geometry wins over the asked one; visibility and decorations stay as asked.
    if (impl_->ws) {
        // Must match state_key, or the window would look for its geometry under another key than
        // record writes to.
        std::string key = impl_->ws_settings.key_for ? impl_->ws_settings.key_for(o.label) : o.label;
        if (auto s = impl_->ws->get(key)) {
            if (s->width > 0 && s->height > 0) gtk_window_set_default_size(win, s->width, s->height);
            // Drops the centring asked for above, so that the kept position takes effect.
            gtk_window_set_position(win, GTK_WIN_POS_NONE);
            gtk_window_move(win, s->x, s->y);
            maximize = s->maximized;
            fullscreen = s->fullscreen;
        }
    }
    // The window is not shown yet, so GTK remembers these requests and applies them when it maps.
    // The default size set above remains the one to return to.
    if (maximize) gtk_window_maximize(win);
    if (fullscreen) gtk_window_fullscreen(win);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The channel's script comes first, then the application's, then this window's own. The null
    // lists below put no limit on the addresses they run at.
    std::vector<std::string> scripts{Channel::page_script(app, o.label)};
    scripts.insert(scripts.end(), impl_->cfg.start_scripts.begin(), impl_->cfg.start_scripts.end());
    scripts.insert(scripts.end(), o.start_scripts.begin(), o.start_scripts.end());
    for (auto& src : scripts) {
        WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    // A popup shares its opener's web process and session; its own content manager carries
    // the page API under its own label.
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                        webkit_web_view_get_settings(related),
                                                        "user-content-manager", ucm, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->ctx,
                                                        "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the content manager.
    g_object_unref(ucm);
    // Scripted window.open() reaches the navigation policy, which decides; the framework
    // itself never opens the popup.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    w->webview_.reset(new WebView(*w, view));
    // Set before the signals are connected and before navigate, so the first load is already
    // subject to them.
    w->webview_->policy_ = o.on_navigation;
    w->webview_->load_failed_ = o.on_load_failed;
    w->webview_->popups_ = o.popups;
    g_object_set_data(G_OBJECT(view), "fw-window", w.get());
    if (o.background) {
        // GDK wants channels from 0 to 1, so 51 becomes 0.2.
        GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
        webkit_web_view_set_background_color(view, &c);
    }
    // The container takes over the view's floating reference and owns it from here; WebView keeps
    // only a bare pointer, which on_destroy clears.
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    if (!o.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
    install_webview_signals(*w->webview_);

    // The handlers borrow the Window pointer; on_destroy disconnects them before the object goes.
    // Connecting before the window is shown or realized lets them see its first state and
    // geometry.
    g_signal_connect(widget, "delete-event", G_CALLBACK(Window::Internals::on_delete), w.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(Window::Internals::on_destroy), w.get());
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(Window::Internals::on_focus_in), w.get());
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(Window::Internals::on_focus_out), w.get());
    g_signal_connect(widget, "window-state-event", G_CALLBACK(Window::Internals::on_state), w.get());
    g_signal_connect(widget, "configure-event", G_CALLBACK(Window::Internals::on_configure), w.get());

    impl_->windows.emplace(o.label, w);
    gtk_widget_show(GTK_WIDGET(view));
    // A hidden window is realized all the same, because close() and record need a GDK window to
    // work with.
    if (o.visible) gtk_widget_show(widget);
    else gtk_widget_realize(widget);
    if (!o.url.empty()) {
        // "index.html" has no scheme and goes through local_url; an address starting with "https:"
        // is used as it stands.
        bool absolute = g_uri_peek_scheme(o.url.c_str()) != nullptr;
        w->webview_->navigate(absolute ? o.url : app.local_url(o.url));
    }
    return w;
}

GtkWidget* open_popup(Window& opener, WebKitNavigationAction*) { return Window::Internals::popup(opener); }

GtkWidget* Window::Internals::popup(Window& opener) {
    if (!opener.widget_ || !opener.webview_ || !opener.webview_->view_) return nullptr;
    App& app = *opener.app_;
    WindowOptions o;
    // The empty label forces a first turn. For an opener "main" that gives "main:popup-1", and
    // "main:popup-2" if the first is in use; numbers of closed popups are used again.
    for (int n = 1; o.label.empty() || app.window(o.label); ++n)
        o.label = opener.label_ + ":popup-" + std::to_string(n);
    o.title = opener.title();
    Size size = opener.inner_size();
    if (size.width > 0 && size.height > 0) o.width = size.width, o.height = size.height;
    o.on_navigation = opener.webview_->policy_;
    // Lets a popup open popups of its own, under labels such as "main:popup-1:popup-1".
    o.popups = true;
    o.visible = false;  // shown once the page asks for it (ready-to-show)
    // No url is set, since WebKit itself loads the requested page into the returned view. The map
    // keeps the window alive once the local reference goes.
    auto w = Window::Internals::make(app, o, opener.webview_->view_);
    WebKitWebView* view = w->webview_->view_;
    // The swapped form passes the window's widget as first argument in place of the view. The
    // page's close therefore destroys the window directly, with no close-requested event.
    g_signal_connect_swapped(view, "ready-to-show", G_CALLBACK(gtk_widget_show), w->widget_);
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), w->widget_);
    return GTK_WIDGET(view);
}

}  // namespace fw
