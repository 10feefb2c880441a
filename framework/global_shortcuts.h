#pragma once
// System-wide key combinations: they reach the application while any other program has the
// focus. A handler hears every press and every release, in the order they happened; a held
// key gives one press however long the keyboard repeats it, so push-to-talk can be built on it.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace fw {

// The error of every registration when the session has no X11 display (a Wayland session
// without X11, or none at all): no key can be had, whatever other programs hold.
inline constexpr std::string_view kShortcutsNeedX11 = "global shortcuts need an open X11 display";
// The same in a Wayland session (the toolkit on Wayland, or no toolkit display while one is
// named): there the compositor alone has such keys, however many X11 displays it also runs.
inline constexpr std::string_view kShortcutsOnWayland = "a Wayland session lets no program take keys for the whole desktop";

enum class ShortcutState { pressed, released };

// Modifier bits of a parsed combination.
enum ShortcutModifier : unsigned {
    shortcut_ctrl = 1u << 0,
    shortcut_alt = 1u << 1,
    shortcut_shift = 1u << 2,
    shortcut_super = 1u << 3,
};

struct ParsedShortcut {
    unsigned modifiers = 0;  // ShortcutModifier bits
    unsigned long keysym = 0;
    bool operator==(const ParsedShortcut&) const = default;
};

// Reads "ctrl+alt+g", "Control+Shift+F5", "super+space": modifiers ctrl/control, alt,
// shift, super/meta (any case, each at most once) and one key, joined by "+". The key is a
// letter, a digit, F1..F35 or a named key (space, tab, return/enter, escape/esc, backspace,
// delete, insert, home, end, pageup, pagedown, up, down, left, right, and other X key
// names). Anything else is refused with a text that says what is wrong.
[[nodiscard]] std::expected<ParsedShortcut, std::string> parse_shortcut(std::string_view text);

class GlobalShortcuts {
public:
    // Gets the text exactly as it was registered. Called on the main thread.
    using Handler = std::function<void(const std::string& shortcut, ShortcutState state)>;

    // Keys are grabbed on `display` (nullptr: the default display), which must be an X11
    // display; on any other every registration fails with one of the texts above. Made and
    // used on the main thread only.
    GlobalShortcuts(Handler handler, GdkDisplay* display = nullptr);
    ~GlobalShortcuts();  // releases every key still registered
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Fails with a display text when the text does not parse, the combination is registered
    // already, the keyboard has no such key, or another program holds the combination.
    [[nodiscard]] std::expected<void, std::string> register_shortcut(std::string_view text);
    // Fails when the text does not parse or names nothing registered.
    [[nodiscard]] std::expected<void, std::string> unregister_shortcut(std::string_view text);
    bool is_registered(std::string_view text) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fw
