/*
 * Routes system-wide key events to a screen capture or to the Assistant key's state machine. A
 * press picks a part window, raises it and starts a timer; whether the timer or the release comes
 * first decides between push-to-talk and a short press. The machine reaches windows and timers
 * only through the callbacks it is given. Window events feed the choice by recording which part
 * last had the focus.
 */
#include "app/keys.h"

#include <glib.h>

#include <mutex>

#include "app/handoffs.h"
#include "app/part_windows.h"
#include "app/parts.h"
#include "app/settings.h"

namespace wl::keys {

namespace {

struct LastFocused {
    std::mutex lock;
    std::optional<std::string> label;
};

LastFocused& last_focused() {
    static LastFocused l;
    return l;
}

// One run of `fire` on the main loop after `delay`.
void run_after(std::chrono::milliseconds delay, std::function<void()> fire) {
    // The function moves to the heap because it must outlive this call. GLib runs the destroy
    // callback once the source is removed, which frees it after its single run.
    auto* f = new std::function<void()>(std::move(fire));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool separate_mode(fw::App& app) {
    auto settings = app.state<SettingsState>();
    // Without the state (before setup) the defaults apply: separate windows.
    return settings ? separate_windows_on(*settings) : Settings{}.separate_windows;
}

}  // namespace

KeyTiming& key_timing() {
    static KeyTiming t;
    return t;
}

std::string assistant_open_path(std::string_view label) {
    return label == "chat" ? "/dashboard/chat?assistant=open" : "/dashboard?assistant=open";
}

void AssistantKey::press() {
    // The keyboard's auto-repeat sends further presses while the key is down.
    if (state_ != State::idle) return;
    // The label is chosen before raising, since raising moves the focus that the choice depends
    // on.
    std::string label = desktop_.window_label();
    if (!desktop_.raise(label)) {
        // Nothing to talk to: the page that will take the Assistant opens instead, and the
        // release finds the machine idle.
        desktop_.open_path_later(assistant_open_path(label));
        return;
    }
    state_ = State::held;
    label_ = std::move(label);
    // With the default 350 ms, a press at 0 released at 200 and a second press at 300 leave the
    // first timer firing at 350 with generation 1 against the current 2. It is ignored, and the
    // second press turns into talk at 650.
    const std::uint64_t generation = ++generation_;
    desktop_.after(key_timing().talk_hold, [this, generation] { hold_elapsed(generation); });
}

void AssistantKey::hold_elapsed(std::uint64_t generation) {
    // The state check covers a press released early with no new one since: its generation still
    // matches, but the machine is idle.
    if (generation != generation_ || state_ != State::held) return;
    state_ = State::talking;
    desktop_.eval(label_, kTalkScript);
}

void AssistantKey::release() {
    // The old state is saved and the machine made idle before any script is sent, so the next
    // press is accepted whichever branch runs. A talk end is sent only if the talk script went out
    // first.
    const State old = state_;
    state_ = State::idle;
    if (old == State::held) desktop_.eval(label_, kShortPressScript);
    if (old == State::talking) desktop_.eval(label_, kTalkEndScript);
    // A release with no press taken (or one that found no window) does nothing.
}

std::string choose_assistant_label(bool separate, const std::vector<WindowFacts>& windows,
                                   const std::optional<std::string>& last_focused) {
    for (const auto& w : windows)
        if (is_part_label(w.label) && w.focused) return w.label;
    if (last_focused) {
        for (const auto& w : windows)
            if (w.label == *last_focused && w.visible) return w.label;
    }
    // This label may have no window; raising it then fails and the press opens a page instead.
    return separate ? "chat" : "main";
}

std::string assistant_window_label(fw::App& app) {
    const bool separate = separate_mode(app);
    std::vector<WindowFacts> facts;
    for (const auto& label : app.window_labels()) {
        // A window that is gone answers neither focused nor visible.
        if (auto w = app.window(label)) facts.push_back({label, w->is_focused(), w->is_visible()});
    }
    return choose_assistant_label(separate, facts, last_focused_part());
}

void note_window_event(std::string_view label, fw::WindowEvent::Kind kind) {
    // Losing the focus is ignored on purpose of the lookup: the label survives while another
    // program is in front, when no part window is focused.
    if (kind != fw::WindowEvent::Kind::focused || !is_part_label(label)) return;
    auto& l = last_focused();
    std::lock_guard guard(l.lock);
    l.label = std::string(label);
}

void remember_focused_part(fw::Window& window, fw::WindowEvent& event) { note_window_event(window.label(), event.kind); }

std::optional<std::string> last_focused_part() {
    auto& l = last_focused();
    std::lock_guard guard(l.lock);
    return l.label;
}

void forget_focused_part() {
    auto& l = last_focused();
    std::lock_guard guard(l.lock);
    l.label.reset();
}

void raise_window(fw::Window& window) {
    window.unminimize();
    window.show();
    window.focus();
}

std::shared_ptr<AssistantKey> make_assistant_key(fw::App& app) {
    fw::App* a = &app;
    // The timers hold the machine weakly: one that fires after the machine went does nothing.
    auto self = std::make_shared<std::weak_ptr<AssistantKey>>();
    AssistantDesktop desktop{
        .window_label = [a] { return assistant_window_label(*a); },
        .raise =
            [a](const std::string& label) {
                auto w = a->window(label);
                if (!w) return false;
                raise_window(*w);
                return true;
            },
        .open_path_later = [a](std::string path) { open_path_later(*a, std::move(path)); },
        .eval = [a](const std::string& label, std::string_view script) { (void)a->eval(label, std::string(script)); },
        .after =
            [self](std::chrono::milliseconds delay, std::function<void()> fire) {
                run_after(delay, [self, fire = std::move(fire)] {
                    // The check comes right before the call because the timer function captured
                    // the machine's plain this pointer.
                    if (!self->expired()) fire();
                });
            },
    };
    auto key = std::make_shared<AssistantKey>(std::move(desktop));
    *self = key;
    return key;
}

bool is_capture_key(std::string_view shortcut) {
    auto parsed = fw::parse_shortcut(shortcut);
    auto q = fw::parse_shortcut("q");
    // Only the key itself is compared, not the modifiers, so "ctrl+shift+q" matches a bare "q".
    // Text that does not parse is no capture key.
    return parsed && q && parsed->keysym == q->keysym;
}

void on_global_shortcut(fw::App& app, AssistantKey& assistant, const std::string& shortcut, fw::ShortcutState state) {
    const bool pressed = state == fw::ShortcutState::pressed;
    if (is_capture_key(shortcut)) {
        // The release of the capture key is swallowed here too, so it never reaches the Assistant
        // machine as a release.
        if (pressed) handoff::capture_start(app);
        return;
    }
    if (pressed)
        assistant.press();
    else
        assistant.release();
}

}  // namespace wl::keys
