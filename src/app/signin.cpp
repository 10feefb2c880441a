/*
 * Carries a sign-in between the client and the browser in both directions. browser_signin checks a
 * page's link against the platform's hand-over address, finds the registered browser program and
 * starts it with that link. The other way, open_signin_window checks a token, forms the address
 * and posts the making of the window to the application. A new window starts hidden, and a
 * detached thread has it shown after the delay, while an existing one is sent to the new address.
 * Both directions use id_text to check the length and characters of the code or token.
 */
#include "app/signin.h"

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "app/live_app.h"
#include "app/navigation.h"
#include "app/part_windows.h"
#include "app/platform_url.h"
#include "app/verbs.h"
#include "base/json_text.h"
#include "commands/reply.h"
#include "config/description.h"
#include "framework/window.h"

namespace wl {

namespace {

constexpr std::size_t kMaxCode = 24'000;
constexpr std::string_view kNotOurs = "not Weftlane's link";
constexpr std::string_view kNotInstalled = "the Weftlane browser is not installed";

// Plain ASCII ranges keep the answer independent of the locale, and the bytes of a longer UTF-8
// character fall outside them.
bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool id_text(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (!id_char(c)) return false;
    return true;
}

// Unicode white space at both ends; invalid UTF-8 stops the trim where it starts.
std::string_view trim_space(std::string_view s) {
    // Reads the character at i and puts its length in bytes into len. GLib reports invalid bytes
    // as -1 and a character that is cut short as -2; both end the trim and leave len as it was.
    auto space_at = [](std::string_view t, std::size_t i, std::size_t& len) {
        const char* p = t.data() + i;
        gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(t.size() - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
        len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
        return g_unichar_isspace(c) != 0;
    };
    std::size_t len = 0;
    while (!s.empty() && space_at(s, 0, len)) s.remove_prefix(len);
    while (!s.empty()) {
        // Steps back over continuation bytes to the start of the last character. For "a" and
        // U+3000, the bytes 61 E3 80 80, start goes from 3 to 1, and three bytes are removed.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The character must reach exactly to the end. In the bytes 61 20 80 the space at 1 has
        // length 1 and ends at 2, not 3, so the stray byte stops the trim.
        if (!space_at(s, start, len) || start + len != s.size()) break;
        s.remove_suffix(len);
    }
    return s;
}

// The program and its argument are separate entries and no shell reads them, so spaces or quotes
// have no special meaning. With these flags GLib does not search PATH for the program.
std::expected<void, std::string> start_detached(const std::string& program, const std::string& arg) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the child is reaped for us: nothing to wait for.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        // The text is copied before g_error_free releases the error that owns it.
        std::string message = error ? error->message : "could not start the program";
        if (error) g_error_free(error);
        return std::unexpected(std::move(message));
    }
    return {};
}

// The script sets a global object that tells the page its part and the client's version. Both
// values are written as JSON strings and not pasted in raw.
std::string signin_start_script() {
    std::string s = "window.__WEFTLANE_DESKTOP__ = {\"part\":";
    base::append_json_string(s, kSigninLabel);
    s += ",\"separate\":false,\"version\":";
    base::append_json_string(s, config::kVersion);
    s += "};";
    return s;
}

}  // namespace

SigninTiming& signin_timing() {
    static SigninTiming t;
    return t;
}

std::expected<std::string, std::string> handover_prefix(const config::Url& platform) {
    // The address ends with an empty "c=", so its serialized form is exactly the text that stands
    // before the code in a link.
    auto joined = config::resolve_url(platform, "/api/browser/handover?c=");
    if (!joined) return std::unexpected(std::string("invalid address"));
    return joined->serialize();
}

// Compares text without parsing, so the link must be spelt just like the serialized prefix. A
// further parameter is refused, because "&" is not among the allowed characters.
bool is_handover_link(std::string_view url, std::string_view prefix) {
    if (!url.starts_with(prefix)) return false;
    return id_text(url.substr(prefix.size()), 1, kMaxCode);
}

bool is_signin_token(std::string_view token) { return id_text(token, 20, 64); }

std::optional<config::Url> signin_address(const config::Url& platform, std::string_view token) {
    if (!is_signin_token(token)) return std::nullopt;
    // The token can be joined as it stands, since the characters that passed the check need no
    // escaping in a query.
    return config::resolve_url(platform, "/browser-signin?t=" + std::string(token));
}

// The line "/opt/a b/run" --x, with its quotes, gives /opt/a b/run, and /opt/run --x gives
// /opt/run. If the closing quote or the space is missing, find returns npos and substr takes the
// whole rest.
std::string browser_program(std::string_view command_line) {
    std::string_view s = trim_space(command_line);
    if (s.starts_with('"')) {
        s.remove_prefix(1);
        return std::string(s.substr(0, s.find('"')));
    }
    return std::string(s.substr(0, s.find(' ')));
}

bool is_usable_program(const std::string& program) {
    if (program.empty()) return false;
    std::error_code ec;
    // The error code turns a failed lookup into a plain no instead of an exception. Directories
    // must be ruled out here, since they too can pass the X_OK test.
    if (!std::filesystem::is_regular_file(program, ec)) return false;
    return ::access(program.c_str(), X_OK) == 0;
}

std::expected<void, std::string> browser_signin(std::string_view url, const config::Url& platform) {
    auto prefix = handover_prefix(platform);
    if (!prefix) return std::unexpected(prefix.error());
    // The link is checked before the browser is looked for, so a foreign link gets its own message
    // whether or not a browser is installed.
    if (!is_handover_link(url, *prefix)) return std::unexpected(std::string(kNotOurs));
    auto command = read_hkcu_string(kBrowserCommandKey, "");
    if (!command) return std::unexpected(std::string(kNotInstalled));
    const std::string program = browser_program(*command);
    if (!is_usable_program(program)) return std::unexpected(std::string(kNotInstalled));
    return start_detached(program, std::string(url));
}

void open_signin_window(fw::App& app, std::string_view token) {
    auto address = signin_address(platform_url(), token);
    if (!address) return;
    // The callback owns the serialized address, because the token is only a view and its text may
    // be gone when the callback runs.
    post_to_app(app, [to = address->serialize()](fw::App& a) { create_signin_window(a, to); }, true);
}

void create_signin_window(fw::App& app, const std::string& address) {
    const std::string label(kSigninLabel);
    // A window with this label is reused, and no second timer is started for it.
    if (auto w = app.window(label)) {
        w->webview().navigate(address);
        return;
    }
    fw::WindowOptions o;
    o.label = label;
    o.url = address;
    o.title = "Weftlane browser \u00b7 Weftlane";
    o.width = 480;
    o.height = 640;
    o.resizable = true;
    o.visible = false;
    o.start_scripts = {signin_start_script()};
    // A refused address is only cancelled: nothing goes to the system browser.
    o.on_navigation = [](fw::Window&, const fw::NavigationRequest& request) {
        auto url = config::parse_url(request.url);
        return url && allow_navigation(*url, platform_url()) ? fw::NavigationDecision::allow
                                                             : fw::NavigationDecision::deny;
    };
    if (!app.create_window(o)) return;
    // The window is looked up again by its label when the time has passed, so closing it during
    // the delay leaves nothing to show.
    std::thread([handle = live_app(app), delay = signin_timing().show_delay] {
        std::this_thread::sleep_for(delay);
        fw::run_on_main_thread([handle] {
            if (auto h = handle.lock()) show_signin_window(*h->app);
        });
    }).detach();
}

void show_signin_window(fw::App& app) {
    auto w = app.window(std::string(kSigninLabel));
    if (!w) return;
    w->show();
    w->focus();
}

void wire_signin(commands::Bodies& bodies) {
    bodies.browser_signin = [](std::string url) { return commands::to_reply(browser_signin(url, platform_url())); };
}

}  // namespace wl
