#pragma once
// Desktop notifications with buttons. A click on a button comes back as the button's
// activation text, a click on the notification's body as no text, to the handler given with
// the notification, on the main thread. Served by the desktop's notification server
// (org.freedesktop.Notifications); every call to it is bounded, so a missing or hung server
// is an error text.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ToastButton {
    std::string label;
    std::string activation;
};

struct Toast {
    std::string app_name;  // the sender, as the desktop shows it
    std::string title;
    std::string body;
    std::vector<ToastButton> buttons;  // only the first kMaxToastButtons are shown
    std::string desktop_entry;  // the desktop entry it belongs to: the entry's file name without ".desktop"
    std::string icon;           // the sender's icon: a name in the icon theme or an absolute file path
};

// Whether an icon of this name is installed in the desktop's fallback theme (hicolor), in the
// user's or the system's data folders, where every icon theme finds it.
bool theme_has_icon(std::string_view name);

// The clicked button's activation text, or nullopt for a click on the body.
using ToastHandler = std::function<void(std::optional<std::string> activation)>;

inline constexpr size_t kMaxToastButtons = 5;
inline constexpr int kToastCallTimeoutMs = 5000;

class Notifier {
public:
    // Connects to the bus at `bus_address` (empty: the session bus). Call it on the main
    // thread, or on a thread without a main context of its own, so that the server's signals
    // are read by the main loop.
    [[nodiscard]] static std::expected<std::unique_ptr<Notifier>, std::string> connect(std::string_view bus_address = {},
                                                                         int call_timeout_ms = kToastCallTimeoutMs);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows one notification and returns the server's id for it. The handler is kept, and
    // called for each click, until the server reports the notification closed. Any thread.
    [[nodiscard]] std::expected<uint32_t, std::string> show(const Toast& toast, ToastHandler on_activated);

    struct Impl;

private:
    explicit Notifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
