/*
 * Turns shortcut text such as "Ctrl+Shift+F5" into X11 key grabs on the root window and reports
 * presses and releases to one handler. Text is parsed into modifier bits and a keysym, the keysym
 * is mapped to a keycode, and the grab is made once per lock-key setting. A GDK event filter then
 * matches incoming key events against the list of registrations, which holds only grabs that
 * succeeded. On a display that is not X11 the object still exists, but registering fails with a
 * stored reason. The filter and the display's "closed" signal hold a raw pointer to the
 * implementation, so the destructor detaches both.
 */
#include "framework/global_shortcuts.h"

#include "framework/log.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

namespace fw {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Expects lower-case input; 0 means the word is not a modifier. Aliases share a bit, so
// "ctrl+control+a" counts as a modifier given twice.
unsigned modifier_bit(const std::string& name) {
    if (name == "ctrl" || name == "control") return shortcut_ctrl;
    if (name == "alt") return shortcut_alt;
    if (name == "shift") return shortcut_shift;
    if (name == "super" || name == "meta") return shortcut_super;
    return 0;
}

struct NamedKey {
    std::string_view name;
    unsigned long keysym;
};
constexpr NamedKey named_keys[] = {
    {"space", XK_space},       {"tab", XK_Tab},           {"return", XK_Return},
    {"enter", XK_Return},      {"escape", XK_Escape},     {"esc", XK_Escape},
    {"backspace", XK_BackSpace}, {"delete", XK_Delete},   {"del", XK_Delete},
    {"insert", XK_Insert},     {"home", XK_Home},         {"end", XK_End},
    {"pageup", XK_Page_Up},    {"pagedown", XK_Page_Down}, {"up", XK_Up},
    {"down", XK_Down},         {"left", XK_Left},         {"right", XK_Right},
    {"print", XK_Print},       {"pause", XK_Pause},       {"menu", XK_Menu},
};

std::expected<unsigned long, std::string> key_sym(std::string_view key) {
    std::string low = lower(key);
    if (low.size() == 1) {
        char c = low[0];
        // Letters give the lower-case keysym, so "Ctrl+A" and "ctrl+a" are one shortcut; Shift has
        // to be named.
        if (c >= 'a' && c <= 'z') return XK_a + static_cast<unsigned long>(c - 'a');
        if (c >= '0' && c <= '9') return XK_0 + static_cast<unsigned long>(c - '0');
    }
    // The length limit keeps stoi to two digits. "f12" gives n = 12 and XK_F1 + 11, which is
    // XK_F12; "f05" and "f36" fall through to the name lookups.
    if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' &&
        std::all_of(low.begin() + 1, low.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        low[1] != '0') {
        int n = std::stoi(low.substr(1));
        if (n >= 1 && n <= 35) return XK_F1 + static_cast<unsigned long>(n - 1);
    }
    for (const auto& k : named_keys)
        if (k.name == low) return k.keysym;
    // Other X names (minus, comma, KP_Add...) as the X server spells them. Modifier keys
    // themselves are refused: a grab on them would swallow every use of that modifier.
    std::string exact(key);
    // This lookup is case-sensitive, hence the caller's spelling rather than the lowered copy.
    KeySym sym = XStringToKeysym(exact.c_str());
    if (sym != NoSymbol && !IsModifierKey(sym)) return sym;
    return std::unexpected("unknown key \"" + exact + "\"");
}

unsigned x_modifiers(unsigned bits) {
    unsigned m = 0;
    if (bits & shortcut_ctrl) m |= ControlMask;
    if (bits & shortcut_alt) m |= Mod1Mask;
    if (bits & shortcut_shift) m |= ShiftMask;
    if (bits & shortcut_super) m |= Mod4Mask;
    return m;
}

// Caps Lock and Num Lock change the event's state but not what the user means; every
// combination is grabbed once for each of their settings.
constexpr std::array<unsigned, 4> lock_variants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Applied to an event's state to drop lock and mouse button bits. Ctrl with Num Lock on is 4 + 16
// = 20; masked, it is 4 again and equals the registered value.
constexpr unsigned modifier_bits = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

// Splits at "+", trims each part and takes the last as the key. " Ctrl + F5 " gives "Ctrl" and
// "F5". Because "+" always separates, "ctrl++" fails with an empty part; that key is written
// "plus".
std::expected<ParsedShortcut, std::string> parse_shortcut(std::string_view text) {
    std::string_view all = trim(text);
    if (all.empty()) return std::unexpected("empty shortcut");
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t plus = all.find('+', start);
        parts.push_back(trim(all.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    ParsedShortcut out;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (part.empty())
            return std::unexpected("shortcut \"" + std::string(text) + "\" has an empty part");
        unsigned bit = modifier_bit(lower(part));
        bool last = i + 1 == parts.size();
        if (bit != 0) {
            if (last) return std::unexpected("shortcut \"" + std::string(text) + "\" has no key");
            if (out.modifiers & bit)
                return std::unexpected("modifier \"" + std::string(part) + "\" given twice");
            out.modifiers |= bit;
            continue;
        }
        if (!last) {
            // A second key, or a word that is no modifier.
            return std::unexpected("unknown modifier \"" + std::string(part) + "\"");
        }
        auto sym = key_sym(part);
        if (!sym) return std::unexpected(sym.error());
        out.keysym = *sym;
    }
    return out;
}

struct GlobalShortcuts::Impl {
    struct Registration {
        std::string text;
        ParsedShortcut parsed;
        KeyCode keycode = 0;
        unsigned x_mods = 0;
        // Set by the first press and cleared by the release, so a held key is reported once.
        bool down = false;
    };

    Handler handler;
    std::string_view unavailable = kShortcutsNeedX11;  // why there are no keys without `x`
    GdkDisplay* gdk = nullptr;
    Display* x = nullptr;
    Window root = 0;
    gulong closed_handler = 0;
    // Pointers into this vector, as find returns, are good only until it next changes.
    std::vector<Registration> registrations;

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* ev = static_cast<XEvent*>(native);
        // A filter on the null window sees the events of every display, so foreign ones are passed
        // on. `x` is null once the display has closed.
        if (!self->x || ev->xany.display != self->x) return GDK_FILTER_CONTINUE;
        if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
        // Removing the event keeps GDK from also handling a key that was ours.
        return self->on_key(ev->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

    bool on_key(const XKeyEvent& key) {
        Registration* hit = nullptr;
        if (key.type == KeyPress) {
            unsigned mods = key.state & modifier_bits;
            for (auto& r : registrations)
                if (r.keycode == key.keycode && r.x_mods == mods) hit = &r;
            if (!hit) return false;
            // With detectable auto-repeat the server sends only further presses for a held
            // key; they are not new presses.
            if (hit->down) return true;
            hit->down = true;
        } else {
            // The release is matched on the key alone: the modifiers may already be up.
            for (auto& r : registrations)
                if (r.keycode == key.keycode && r.down) hit = &r;
            // A release with no recorded press is not ours and goes on to GDK.
            if (!hit) return false;
            hit->down = false;
        }
        // Copies: the handler may register or unregister keys, or drop this object.
        std::string text = hit->text;
        Handler h = handler;
        ShortcutState state = key.type == KeyPress ? ShortcutState::pressed : ShortcutState::released;
        if (h) h(text, state);
        // The handler may have destroyed this object, so no member may be read from here on.
        return true;
    }

    Registration* find(const ParsedShortcut& p) {
        for (auto& r : registrations)
            if (r.parsed == p) return &r;
        return nullptr;
    }

    void ungrab(const Registration& r) {
        gdk_x11_display_error_trap_push(gdk);
        for (unsigned v : lock_variants) XUngrabKey(x, r.keycode, r.x_mods | v, root);
        // Requests are buffered; the round trip makes any error arrive while the trap is still in
        // place.
        XSync(x, False);
        gdk_x11_display_error_trap_pop_ignored(gdk);
    }
};

GlobalShortcuts::GlobalShortcuts(Handler handler, GdkDisplay* display) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    GdkDisplay* d = display ? display : gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // With no display open, the environment variable is what tells a Wayland session from a
        // missing X server.
        if ((d && GDK_IS_WAYLAND_DISPLAY(d)) || (!d && wayland && *wayland)) impl_->unavailable = kShortcutsOnWayland;
        return;
    }
    // Our own reference keeps the object valid after the display closes, so the destructor can
    // still disconnect from it.
    impl_->gdk = GDK_DISPLAY(g_object_ref(d));
    impl_->x = GDK_DISPLAY_XDISPLAY(d);
    impl_->root = DefaultRootWindow(impl_->x);
    Bool supported = False;
    // Otherwise auto-repeat sends a release before each repeated press, which would clear `down`
    // again and again.
    XkbSetDetectableAutoRepeat(impl_->x, True, &supported);
    if (!supported)
        log_line("global shortcuts: the X server cannot hide auto-repeat releases; a held key may look released");
    gdk_window_add_filter(nullptr, &Impl::filter, impl_.get());
    // A display closed under us takes its grabs with it; later calls must not touch it.
    impl_->closed_handler = g_signal_connect(d, "closed", G_CALLBACK(+[](GdkDisplay*, gboolean, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->x = nullptr;
        self->registrations.clear();
    }), impl_.get());
}

GlobalShortcuts::~GlobalShortcuts() {
    // Null when the constructor stopped early: nothing was attached, so nothing needs undoing.
    if (!impl_->gdk) return;
    gdk_window_remove_filter(nullptr, &Impl::filter, impl_.get());
    g_signal_handler_disconnect(impl_->gdk, impl_->closed_handler);
    // After the display has closed there is no connection to send ungrabs on.
    if (impl_->x)
        for (const auto& r : impl_->registrations) impl_->ungrab(r);
    g_object_unref(impl_->gdk);
}

std::expected<void, std::string> GlobalShortcuts::register_shortcut(std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::unexpected(parsed.error());
    // Checked after parsing, so malformed text gets its own error even where shortcuts are
    // unavailable.
    if (!impl_->x) return std::unexpected(std::string(impl_->unavailable));
    if (impl_->find(*parsed))
        return std::unexpected("shortcut \"" + std::string(text) + "\" is registered already");
    KeyCode code = XKeysymToKeycode(impl_->x, parsed->keysym);
    if (code == 0)
        return std::unexpected("the keyboard has no key for \"" + std::string(text) + "\"");

    Impl::Registration r;
    r.text = std::string(text);
    r.parsed = *parsed;
    r.keycode = code;
    r.x_mods = x_modifiers(parsed->modifiers);
    gdk_x11_display_error_trap_push(impl_->gdk);
    // For Ctrl+A the four masks are 4, 6, 20 and 22: plain, Caps Lock, Num Lock and both.
    for (unsigned v : lock_variants)
        XGrabKey(impl_->x, code, r.x_mods | v, impl_->root, False, GrabModeAsync, GrabModeAsync);
    XSync(impl_->x, False);
    int error = gdk_x11_display_error_trap_pop(impl_->gdk);
    if (error != 0) {
        // Some variants may have been granted before one was refused; none may stay.
        impl_->ungrab(r);
        if (error == BadAccess)
            return std::unexpected("the key combination is grabbed by another X client");
        return std::unexpected("the X server refused the key grab (X error " + std::to_string(error) + ")");
    }
    // Listed only once all four grabs hold.
    impl_->registrations.push_back(std::move(r));
    return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister_shortcut(std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto& regs = impl_->registrations;
    // Compares parsed forms, so "Control+A" removes what "ctrl+a" registered.
    auto it = std::find_if(regs.begin(), regs.end(), [&](const auto& r) { return r.parsed == *parsed; });
    if (it == regs.end())
        return std::unexpected("shortcut \"" + std::string(text) + "\" is not registered");
    // Must come before the erase, since it reads the keycode and modifiers from the entry. A
    // closed display never gets here: its list is empty.
    impl_->ungrab(*it);
    regs.erase(it);
    return {};
}

bool GlobalShortcuts::is_registered(std::string_view text) const {
    auto parsed = parse_shortcut(text);
    // Malformed text gives false, not an error.
    return parsed && impl_->find(*parsed);
}

}  // namespace fw
