#pragma once
// Notifications of the platform's pages (the page command `notify`) and of the folder sync,
// and what a click on one does. Each has a tag, shown once while it is among the last tags
// shown by this process; a click on a button comes back as the button's activation text,
// which names an event for the page, a platform page, an https address or a synced file.
#include "commands/context.h"
#include "framework/app.h"
#include "framework/guarded.h"

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

inline constexpr std::size_t kNotifySeenTags = 300;

// The managed state: the tags shown, oldest first. Never stored: a restart forgets them.
struct NotifySeen {
    fw::Guarded<std::deque<std::string>> tags;
};

// Records the tag; false when it was recorded already. A missing or broken state lets every
// notification through.
bool toast_once(NotifySeen* seen, const std::string& tag);
bool toast_once(fw::App& app, const std::string& tag);

// Shows one notification, named as the client's desktop entry whichever part's application
// id it is given; a click on its body opens `page_path`, and a button's page event goes back
// to the window `raised_in` while it is open (empty for notifications that no page raised).
// Neither cuts texts nor checks the tag; a failure is one line on standard error.
void show_toast(fw::App& app, const std::string& app_id, std::string tag, const std::string& title,
                const std::string& body, std::string page_path, std::vector<commands::Button> buttons,
                std::string raised_in = {});

// The client's icon as notification servers take it: its name once the client's icon is
// installed in the icon theme, else the path of the main picture written into the cache
// folder; empty when neither can be had. Any thread.
std::string notification_icon();

// The leading `max_chars` characters (Unicode scalar values) of UTF-8 text.
std::string cut_chars(std::string text, std::size_t max_chars);
// Labels cut to 40 characters, actions to 300.
std::vector<commands::Button> clip_notify_actions(std::vector<commands::Button> buttons);
// The page a click on the body opens: `url` when it is a path on the platform, else "/dashboard".
std::string notify_page_path(const std::optional<std::string>& url);
// The Messenger part's application id for kind "mail", else the main part's.
std::string notify_app_id(const std::optional<std::string>& kind);

// What one activation asks for.
struct ActivationRoute {
    enum class Kind { open_page, page_event, reveal, browser, nothing };
    Kind kind = Kind::nothing;
    std::string text;  // the page path, the script, the file path or the address
};
ActivationRoute route_activation(std::string_view tag, const std::optional<std::string>& activation,
                                 std::string_view page_path);

// The item that "reveal:" may show: `path` made normal when it is absolute, has no ".."
// component and lies in `root` (the folder itself included); else nothing.
std::optional<std::filesystem::path> reveal_target(std::string_view path, const std::filesystem::path& root);

// Main thread.
void on_toast_activated(fw::App& app, const std::string& tag, const std::optional<std::string>& activation,
                        const std::string& page_path, const std::string& raised_in = {});
// The windows that may take a notification's page event, best first: `raised_in` while it is
// open, then the main window, then the other part windows in the order given. Windows of no
// part (launcher, sync, capture, pins, sign-in) never do: their pages do not listen for it.
std::vector<std::string> event_windows(const std::vector<std::string>& open, std::string_view raised_in);
// Main thread: runs the script in the first of event_windows that takes it.
void eval_in_app_window(fw::App& app, const std::string& script, std::string_view raised_in = {});

// What tests change: the bus of the notification server (empty: the session bus). Main
// thread, before the first notification.
struct NotifyOptions {
    std::string bus;
};
NotifyOptions& notify_options();

// The body of the page command `notify`.
void wire_notify(commands::Bodies& bodies);

}  // namespace wl
