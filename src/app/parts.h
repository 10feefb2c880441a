#pragma once
// The four parts of the platform the client knows by name, and how any window label maps to
// one of them. The table is constant; rows are referred to, never copied.
#include "config/url.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

struct PartInfo {
    std::string_view label;         // window label, launcher key, settings entry, --open value
    std::string_view app_id;        // the identity its windows group under
    std::string_view display_name;  // relaunch name, shortcut name, launcher
    std::string_view start_path;    // the platform page the part opens at
};

// main, chat, day, studio, in this order; the first row is the fallback of part_info.
std::span<const PartInfo> part_table();

// "doc-..." gives studio, "mail-..." chat, the four part labels their own row, anything else
// (share, launcher, "") main.
const PartInfo& part_info(std::string_view label);

// The four part labels, or a label beginning "doc-" or "mail-".
bool is_part_label(std::string_view label);

// Keeps, in order and with repeats, only the elements that are one of the four part labels.
std::vector<std::string> keep_part_labels(std::vector<std::string> labels);

// How the launcher lists a part: a short name and one line on what it holds. Any label gives
// the entry of its part_info row.
struct PartLauncherEntry {
    std::string_view name;
    std::string_view blurb;
};
PartLauncherEntry part_launcher_entry(std::string_view label);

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

// The longest leading run of ASCII letters, digits and "-" (no decoding: "%" ends it).
std::string_view part_key_prefix(std::string_view text);

// The window label that owns a page path ("/dashboard/chat", "/mail-window?t=id", ...).
std::string part_for_path(std::string_view page_path);

// The URL's path, then "?" and the query when it has one; never the fragment.
std::string path_of_url(const config::Url& url);

}  // namespace wl
