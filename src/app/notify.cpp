/*
 * Turns a page's request for a notification into a desktop toast, and a later activation of that
 * toast into one action in the application. The notify body drops empty and already seen ids, cuts
 * the texts and calls show_toast, which hands the notifier a callback that holds the application
 * weakly. When the callback runs, on_toast_activated has route_activation read the strings and
 * then opens a page, runs a script in a window, starts the browser or reveals a file. Toasts share
 * one notifier connection and one options object, and the bus is read only while connecting.
 */
#include "app/notify.h"

#include "app/live_app.h"
#include "app/part_windows.h"
#include "app/window_rules.h"
#include "base/atomic_file.h"
#include "commands/reply.h"
#include "config/description.h"
#include "config/parts.h"
#include "framework/opener.h"
#include "localfiles/local.h"
#include "platform/known_folders.h"
#include "platform/toast.h"
#include "platform/user_folders.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace wl {

namespace {

constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kBodyChars = 200;
constexpr std::size_t kLabelChars = 40;
constexpr std::size_t kActionChars = 300;

void write_notification_error(const std::string& what) {
    const std::string line = "[weftlane] notification: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// One connection for the process, made on first use; a server that was not there is asked
// for again next time.
std::expected<platform::Notifier*, std::string> notifier() {
    static std::mutex m;
    static std::unique_ptr<platform::Notifier> n;
    std::lock_guard lock(m);
    if (!n) {
        auto made = platform::Notifier::connect(notify_options().bus);
        if (!made) return std::unexpected(made.error());
        n = std::move(*made);
    }
    // Once made, the connection is never replaced, so the pointer stays good after the lock is
    // released. The lock covers making it, not the calls made through it.
    return n.get();
}

// Tags and actions of page events go into a script as they stand, so only these characters.
bool is_event_word(std::string_view s) {
    // A quote or backslash would end or alter the quoted string that route_activation builds, so
    // one such byte refuses the whole word. The empty string passes.
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The windows that show a part's platform pages.
bool takes_page_events(std::string_view label) { return config::is_part_label(label) || label == "share"; }

bool same_bytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string have{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The four-iterator form also compares lengths, so a truncated file counts as different. The
    // cast matters where char is signed: byte 0xFF would otherwise compare as -1 against 255.
    return std::equal(have.begin(), have.end(), bytes.begin(), bytes.end(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::string notification_icon() {
    const std::string name(config::kIdentifier);
    if (platform::theme_has_icon(name)) return name;
    // Not installed: the program's own picture, kept where it may be made again at any time.
    auto cache = platform::cache_folder();
    if (!cache) return {};
    const auto folder = *cache / name;
    const auto file = folder / (name + ".png");
    const auto picture = config::part_table().front().icon;
    static std::mutex m;
    // Comparing and writing happen under one lock, so two threads cannot both find the file
    // outdated and write it at the same time.
    std::lock_guard lock(m);
    // The contents are compared, not just the file's existence, so a cached file holding another
    // picture is replaced.
    if (same_bytes(file, picture)) return file.string();
    if (!platform::create_user_folders(folder)) return {};
    const std::string_view bytes(reinterpret_cast<const char*>(picture.data()), picture.size());
    if (!base::write_file_atomically(file, bytes)) return {};
    return file.string();
}

NotifyOptions& notify_options() {
    static NotifyOptions options;
    return options;
}

// Looking up and adding happen inside one call of with, so no other user of the guarded list comes
// between them. A repeated tag keeps its old place and ages from its first showing: with 300 tags
// held, a new one is added and the oldest dropped.
bool toast_once(NotifySeen* seen, const std::string& tag) {
    if (!seen) return true;
    auto r = seen->tags.with([&](std::deque<std::string>& tags) {
        for (const auto& t : tags)
            if (t == tag) return false;
        tags.push_back(tag);
        if (tags.size() > kNotifySeenTags) tags.pop_front();
        return true;
    });
    return r.value_or(true);
}

// The pointer returned by state lives until the end of the full expression, which keeps the raw
// pointer valid during the call.
bool toast_once(fw::App& app, const std::string& tag) { return toast_once(app.state<NotifySeen>().get(), tag); }

// Cuts only where a character starts, so no multi-byte sequence is split. For "aéb" (bytes 61 C3
// A9 62) and a limit of 2, A9 is skipped as a continuation byte, the count reaches 2 before 62,
// and resize(3) leaves "aé".
std::string cut_chars(std::string text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) {
            text.resize(i);
            break;
        }
        ++chars;
    }
    return text;
}

// Limits the texts but not the number of buttons; show_toast drops those beyond kMaxToastButtons.
std::vector<commands::Button> clip_notify_actions(std::vector<commands::Button> buttons) {
    for (auto& b : buttons) {
        b.label = cut_chars(std::move(b.label), kLabelChars);
        b.action = cut_chars(std::move(b.action), kActionChars);
    }
    return buttons;
}

std::string notify_page_path(const std::optional<std::string>& url) {
    // A second slash would make the rest name a host, so "//host/x" becomes "/dashboard" while
    // "/a?b=1" is kept. The test for "/" comes first because it has no second character.
    // open_path_target checks the resolved address again when the page is opened.
    if (url && !url->empty() && (*url)[0] == '/' && (*url == "/" || (*url)[1] != '/')) return *url;
    return "/dashboard";
}

std::string notify_app_id(const std::optional<std::string>& kind) {
    return std::string(config::part_info(kind && *kind == "mail" ? "chat" : "main").app_id);
}

void show_toast(fw::App& app, [[maybe_unused]] const std::string& app_id, std::string tag, const std::string& title,
                const std::string& body, std::string page_path, std::vector<commands::Button> buttons,
                std::string raised_in) {
    // Every notification goes out under the client's one desktop entry, whichever part's id
    // it carries: that entry is what the desktop knows the client by, so its name, its icon and
    // the user's notification settings for it cover them all.
    platform::Toast toast{std::string(config::kProductName), title, body, {}, std::string(config::kIdentifier),
                          notification_icon()};
    for (std::size_t i = 0; i < buttons.size() && i < platform::kMaxToastButtons; ++i)
        toast.buttons.push_back({std::move(buttons[i].label), std::move(buttons[i].action)});
    auto n = notifier();
    if (!n) {
        write_notification_error(n.error());
        return;
    }
    // The callback may run long after this function has returned, so it owns its copies of the
    // tag, page and window label. If the application has gone by then, lock fails and the
    // activation is dropped.
    auto shown = (*n)->show(toast, [handle = live_app(app), tag = std::move(tag), page = std::move(page_path),
                                    raised_in = std::move(raised_in)](std::optional<std::string> activation) {
        if (auto h = handle.lock()) on_toast_activated(*h->app, tag, activation, page, raised_in);
    });
    if (!shown) write_notification_error(shown.error());
}

ActivationRoute route_activation(std::string_view tag, const std::optional<std::string>& activation,
                                 std::string_view page_path) {
    using K = ActivationRoute::Kind;
    const ActivationRoute own{K::open_page, std::string(page_path)};
    if (!activation || activation->size() < 4) return own;
    const std::string_view a = *activation;
    if (a.starts_with("act:")) {
        const std::string_view action = a.substr(4);
        // A malformed event does nothing at all, unlike other unknown activations, which open the
        // page.
        if (!is_event_word(tag) || !is_event_word(action)) return {K::nothing, {}};
        return {K::page_event, "window.dispatchEvent(new CustomEvent('wl:notify-act',{detail:{id:'" + std::string(tag) +
                                   "',action:'" + std::string(action) + "'}}))"};
    }
    if (a.size() < 6) return own;
    // The length test must precede a[6], which does not exist for the six characters "open:/";
    // that text yields "/".
    if (a.starts_with("open:/") && (a.size() == 6 || a[6] != '/')) return {K::open_page, std::string(a.substr(5))};
    if (a.size() == 6) return own;
    if (a.starts_with("reveal:")) return {K::reveal, std::string(a.substr(7))};
    if (a.starts_with("link:https://")) return {K::browser, std::string(a.substr(5))};
    return own;
}

std::optional<std::filesystem::path> reveal_target(std::string_view path, const std::filesystem::path& root) {
    const std::filesystem::path p(path);
    // A NUL is refused because C-style file calls would stop reading the path there.
    if (path.empty() || path.find('\0') != std::string_view::npos || !p.is_absolute()) return std::nullopt;
    // Made normal before it is compared, and never with "..": a path that climbs out of the
    // folder after naming it must not pass as one inside it.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    const auto item = p.lexically_normal();
    auto folder = root.lexically_normal();
    if (!folder.is_absolute()) return std::nullopt;
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    auto it = item.begin();
    // Compares whole components, not characters: for the root "/data/sync", "/data/sync/a" passes,
    // but "/data/sync2/a" fails at "sync2" although its text begins the same. The disk is not
    // consulted, so a returned item need not exist.
    for (const auto& part : folder) {
        if (it == item.end() || *it != part) return std::nullopt;
        ++it;
    }
    return item;
}

std::vector<std::string> event_windows(const std::vector<std::string>& open, std::string_view raised_in) {
    std::vector<std::string> out;
    auto is_open = [&](std::string_view label) { return std::ranges::find(open, label) != open.end(); };
    if (!raised_in.empty() && takes_page_events(raised_in) && is_open(raised_in)) out.emplace_back(raised_in);
    // The test against raised_in keeps "main" from being listed twice; the loop below skips both
    // labels for the same reason.
    if (raised_in != "main" && is_open("main")) out.emplace_back("main");
    for (const auto& label : open)
        if (takes_page_events(label) && label != "main" && label != raised_in) out.push_back(label);
    return out;
}

void eval_in_app_window(fw::App& app, const std::string& script, std::string_view raised_in) {
    // Stopping at the first success keeps one click from being handled in two windows. When no
    // window takes the script, the event is dropped silently.
    for (const auto& label : event_windows(app.window_labels(), raised_in))
        if (app.eval(label, script)) return;
}

void on_toast_activated(fw::App& app, const std::string& tag, const std::optional<std::string>& activation,
                        const std::string& page_path, const std::string& raised_in) {
    using K = ActivationRoute::Kind;
    auto route = route_activation(tag, activation, page_path);
    switch (route.kind) {
        case K::nothing: return;
        case K::open_page: open_path_later(app, std::move(route.text)); return;
        case K::page_event:
            // The window list is read when the posted work runs, not at the click, so a window
            // closed in between is not chosen.
            post_to_app(app, [script = std::move(route.text), raised_in](fw::App& a) {
                eval_in_app_window(a, script, raised_in);
            });
            return;
        case K::browser: open_in_browser(route.text); return;
        // A missing state, a missing store root or a path outside that root each end the request
        // without a message.
        case K::reveal: {
            auto local = app.state<localfiles::Local>();
            if (!local) return;
            auto root = localfiles::with_store_root(*local);
            if (!root) return;
            if (auto item = reveal_target(route.text, *root)) (void)fw::reveal_item(*item);
            return;
        }
    }
}

void wire_notify(commands::Bodies& bodies) {
    bodies.notify = [](commands::AppHandle h, commands::CallingWindow window, std::string id, std::string title,
                       std::optional<std::string> body, std::optional<std::string> url,
                       std::optional<std::string> kind,
                       std::optional<std::vector<commands::Button>> buttons) -> fw::Reply {
        if (id.empty() || !h.app) return commands::null_reply();
        // The tag is recorded before the toast is shown, so an id whose toast then fails is not
        // tried again while its tag is remembered. The page gets the same null reply either way.
        if (!toast_once(*h.app, id)) return commands::null_reply();
        show_toast(*h.app, notify_app_id(kind), id, cut_chars(std::move(title), kTitleChars),
                   cut_chars(body.value_or(""), kBodyChars), notify_page_path(url),
                   clip_notify_actions(buttons.value_or(std::vector<commands::Button>{})), std::move(window.label));
        return commands::null_reply();
    };
}

}  // namespace wl
