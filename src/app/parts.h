#pragma once
// How the windows of the parts look and start, and which part owns a page path.
#include "config/parts.h"
#include "config/url.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

// The part table lives with the application description; window looks, start scripts and
// path rules are the application's.
using config::is_part_label;
using config::keep_part_labels;
using config::part_family;
using config::part_info;
using config::part_launcher_entry;
using config::part_table;
using config::PartFamily;
using config::PartInfo;
using config::PartLauncherEntry;

// How a part window looks when it is made: title and inner sizes in logical pixels.
struct PartWindowLook {
    std::string_view title;
    int width, height;
    int min_width, min_height;
};
PartWindowLook part_window_look(std::string_view label);

// The script every page of a part window runs first: the address the window was made for,
// the window's desktop object and the document attributes that tell pages which part they
// are in. `separate` is the window mode at the window's making.
std::string part_start_script(std::string_view address, std::string_view label, bool separate);

// The icon of a part's shortcut: desktop_icon (app/icons.h) of the part's application id,
// which names its picture in the icon theme, with the program's hicolor tree `icons`.
std::filesystem::path part_icon_path(const std::filesystem::path& icons, std::string_view label);

// The longest leading run of ASCII letters, digits and "-" (no decoding: "%" ends it).
std::string_view part_key_prefix(std::string_view text);

// The window label that owns a page path ("/dashboard/chat", "/mail-window?t=id", ...).
std::string part_for_path(std::string_view page_path);

// The URL's path, then "?" and the query when it has one; never the fragment.
std::string path_of_url(const config::Url& url);

}  // namespace wl
