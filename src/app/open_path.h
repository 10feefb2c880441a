#pragma once
// What opening a platform page path decides, before any window is touched: which window
// label shows it at which address, and whether an existing window of that label navigates.
#include "config/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace wl {

struct OpenTarget {
    std::string label;     // the window that shows the page
    config::Url address;   // where that window goes
};

// The window and address for `page_path` ("/" stands for "/dashboard"). In one-window mode
// the label is always "main". Nothing when the path does not resolve against the platform
// address, or resolves to another scheme, host or port ("//evil.example", "/\evil.example"):
// such a page would get a part window with the platform's globals.
std::optional<OpenTarget> open_path_target(bool separate, std::string_view page_path, const config::Url& platform);

// Whether an existing window of the target's label is sent to the address. "/" only brings
// the window forward, a document window keeps its page when the path is the same (its query
// may differ), a mail window always keeps its page; any other window reloads. `current` is
// the window's address, nothing when it cannot be read.
bool navigate_existing(const OpenTarget& target, std::string_view page_path,
                       const std::optional<config::Url>& current);

}  // namespace wl
