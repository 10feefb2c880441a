#pragma once
// The remembered session (the parts whose windows are open in separate-window mode) and the
// choices around it, over plain lists so that the window code only applies them.
#include "config/url.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

// Set once by the tray's quit, never reset: from then on closing windows leaves the session
// as it was when the user quit.
bool quitting();
void set_quitting();

// Records that the part `label` opened or closed. Changes nothing while quitting or in
// one-window mode; an open part already listed stays once, a closed one leaves every entry.
// True when the list changed and must be saved.
bool record_session_change(std::vector<std::string>& session, std::string_view label, bool open, bool separate,
                           bool quitting);

// After a part window labelled `closed` went away: whether another window still stands for
// its part `part` (`others` are the labels of every other window with a web view).
bool part_still_open(const std::vector<std::string>& others, std::string_view closed, std::string_view part);

// The parts a plain start shows, in order, from the settings' start kind and lists; nothing
// means the launcher ("ask", an unknown kind, or no part label left in the list).
std::optional<std::vector<std::string>> startup_parts(std::string_view startup,
                                                      const std::vector<std::string>& session,
                                                      const std::vector<std::string>& selected);

// The page the main window reopens at when the window mode changes: its current page when
// that is a page of the main part on the platform, else "/dashboard".
std::string main_reopen_path(const std::optional<config::Url>& current, const config::Url& platform);

}  // namespace wl
