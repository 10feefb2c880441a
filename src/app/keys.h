#pragma once
// What the system-wide keys do: the capture key starts a capture, the Assistant key brings the
// part window the user works in forward and tells its page, with a short press, or with a hold
// that starts push-to-talk until the release. Everything here runs on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/global_shortcuts.h"

namespace wl::keys {

// How long the Assistant key must stay down before it counts as push-to-talk; tests shorten it.
struct KeyTiming {
    std::chrono::milliseconds talk_hold{350};
};
KeyTiming& key_timing();

// The scripts the receiving page runs; the page listens on `window`.
inline constexpr std::string_view kShortPressScript =
    "window.dispatchEvent(new CustomEvent('wl:assistant',{detail:{}}))";
inline constexpr std::string_view kTalkScript =
    "window.dispatchEvent(new CustomEvent('wl:assistant',{detail:{talk:true}}))";
inline constexpr std::string_view kTalkEndScript = "window.dispatchEvent(new Event('wl:talk-end'))";

// The page a press opens when no window of the chosen label exists.
std::string assistant_open_path(std::string_view label);

// What the Assistant key does to the desktop, so that its state machine can run without one.
struct AssistantDesktop {
    std::function<std::string()> window_label;               // assistant_window_label
    std::function<bool(const std::string& label)> raise;     // false: no window of that label
    std::function<void(std::string path)> open_path_later;
    std::function<void(const std::string& label, std::string_view script)> eval;
    // Calls `fire` once after `delay`, on the main thread, unless the key machine is gone.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)> after;
};

// The Assistant key's states. Key events come in the order they happened; a press that is
// still held when its timer fires turns into push-to-talk. The timer carries the generation of
// its press, so a timer left over from an earlier, already released press never turns a later
// press into push-to-talk before its time.
class AssistantKey {
public:
    enum class State : std::uint8_t { idle, held, talking };

    explicit AssistantKey(AssistantDesktop desktop) : desktop_(std::move(desktop)) {}

    void press();
    void release();
    State state() const { return state_; }

private:
    void hold_elapsed(std::uint64_t generation);

    AssistantDesktop desktop_;
    State state_ = State::idle;
    std::uint64_t generation_ = 0;
    std::string label_;  // the window of the current press: its release goes to the same page
};

// What the window choice looks at for one window of the application.
struct WindowFacts {
    std::string label;
    bool focused = false;
    bool visible = false;
};
// The focused part window; else the last focused part window while it is still there and
// visible; else "chat" with separate windows, "main" without.
std::string choose_assistant_label(bool separate, const std::vector<WindowFacts>& windows,
                                   const std::optional<std::string>& last_focused);
std::string assistant_window_label(fw::App& app);

// The application's window-event handler: keeps the label of the part window that last gained
// the focus (other windows and other events change nothing).
void remember_focused_part(fw::Window& window, fw::WindowEvent& event);
void note_window_event(std::string_view label, fw::WindowEvent::Kind kind);
std::optional<std::string> last_focused_part();
void forget_focused_part();  // tests

// Unminimizes, shows and focuses the window, each step regardless of the one before.
void raise_window(fw::Window& window);

// The Assistant key machine of an application, working on its windows.
std::shared_ptr<AssistantKey> make_assistant_key(fw::App& app);

// The global-shortcut facility's handler: the capture key ("ctrl+shift+q") starts a capture on
// its press; any other key is the Assistant key.
void on_global_shortcut(fw::App& app, AssistantKey& assistant, const std::string& shortcut, fw::ShortcutState state);
bool is_capture_key(std::string_view shortcut);

}  // namespace wl::keys
