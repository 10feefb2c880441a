#pragma once
// The four parts of the platform the client knows by name, and how any window label maps to
// one of them. The table is constant; rows are referred to, never copied.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl::config {

struct PartInfo {
    std::string_view label;         // window label, launcher key, settings entry, --open value
    std::string_view app_id;        // the identity its windows group under
    std::string_view display_name;  // relaunch name, shortcut name, launcher
    std::string_view start_path;    // the platform page the part opens at
    std::span<const std::uint8_t> icon;  // PNG, 8-bit RGBA: the part's picture in the program
};

// main, chat, day, studio, in this order; the first row is the fallback of part_info.
std::span<const PartInfo> part_table();

// The windows of one page each that belong to a part: a document window is "doc-" + the
// document's id and belongs to studio, a mail window "mail-" + the mail's id and belongs to
// chat. All windows of one family keep their geometry under the family's name.
struct PartFamily {
    std::string_view prefix;  // "doc-"
    std::string_view group;   // "doc"
    std::string_view part;    // "studio"
};

// The family whose prefix the label begins with, or none.
const PartFamily* part_family(std::string_view label);

// A family's label gives its part's row, the four part labels their own row, anything else
// (share, launcher, "") main.
const PartInfo& part_info(std::string_view label);

// The four part labels, or a label of a family.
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

}  // namespace wl::config
