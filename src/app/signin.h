#pragma once
// The two hand-overs between the client and Weftlane's own browser: a page gives the browser
// a hand-over link of the platform, and the browser (or anything else on the desktop) gives
// the client a sign-in token through "--browser-signin", which opens the sign-in window.
// Codes and tokens are passed on and forgotten; they are never logged.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "config/url.h"
#include "framework/app.h"

namespace wl {

struct SigninTiming {
    std::chrono::milliseconds show_delay{5000};  // a new sign-in window stays hidden this long
};
SigninTiming& signin_timing();

inline constexpr std::string_view kSigninLabel = "browser-signin";
inline constexpr std::string_view kBrowserCommandKey =
    "Software\\Clients\\StartMenuInternet\\WeftlaneBrowser\\shell\\open\\command";

// The platform address joined with the hand-over path, serialized; the parser's message when
// the join fails.
std::expected<std::string, std::string> handover_prefix(const config::Url& platform);
// Whether `url` is the prefix followed by a code of 1 to 24,000 of A-Z a-z 0-9 - _.
bool is_handover_link(std::string_view url, std::string_view prefix);
// Whether a token of "--browser-signin" has 20 to 64 of A-Z a-z 0-9 - _.
bool is_signin_token(std::string_view token);
// The sign-in page for a token; nothing when the address cannot be formed.
std::optional<config::Url> signin_address(const config::Url& platform, std::string_view token);
// The program of a registered command line: the quoted text, else the text up to a space.
std::string browser_program(std::string_view command_line);
// The program may be started: a regular file that may be executed.
bool is_usable_program(const std::string& program);

// The body of the page command: starts the browser with the link as its one argument.
std::expected<void, std::string> browser_signin(std::string_view url, const config::Url& platform);

// Main thread or the second-launch callback: the sign-in window is made on a later turn.
void open_signin_window(fw::App& app, std::string_view token);
void create_signin_window(fw::App& app, const std::string& address);
void show_signin_window(fw::App& app);

void wire_signin(commands::Bodies& bodies);

}  // namespace wl
