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

// The icon file installed with the program for a part, inside the resource folder "parts".
std::string part_icon_file_name(std::string_view label);
// That file in `resources`/parts; the file is not looked at.
std::filesystem::path part_icon_path(const std::filesystem::path& resources, std::string_view label);

// The longest leading run of ASCII letters, digits and "-" (no decoding: "%" ends it).
std::string_view part_key_prefix(std::string_view text);

// The window label that owns a page path ("/dashboard/chat", "/mail-window?t=id", ...).
std::string part_for_path(std::string_view page_path);

// The URL's path, then "?" and the query when it has one; never the fragment.
std::string path_of_url(const config::Url& url);

}  // namespace wl
