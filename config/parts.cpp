/*
 * Maps any window label to one of four constant part rows. A family prefix is tried first, then an
 * exact label, then the first row stands in, so part_info has an answer for every text. The
 * launcher entry goes through the same mapping.
 */
#include "config/parts.h"

#include <array>

#include "config/part_icons.h"

namespace wl::config {
namespace {

constexpr std::array<PartInfo, 4> kParts{{
    {"main", "com.weftlane.desktop", "Weftlane", "/dashboard", icons::k_icon_main},
    {"chat", "com.weftlane.desktop.chat", "Weftlane Messenger", "/dashboard/chat", icons::k_icon_chat},
    {"day", "com.weftlane.desktop.day", "Weftlane My day", "/dashboard/day", icons::k_icon_day},
    {"studio", "com.weftlane.desktop.studio", "Weftlane Studio", "/dashboard/studio", icons::k_icon_studio},
}};

// Each part named here must have a row in kParts: part_info dereferences what row_of returns
// without testing it.
constexpr std::array<PartFamily, 2> kFamilies{{
    {"doc-", "doc", "studio"},
    {"mail-", "mail", "chat"},
}};

const PartInfo* row_of(std::string_view label) {
    for (const auto& p : kParts)
        if (p.label == label) return &p;
    return nullptr;
}

}  // namespace

std::span<const PartInfo> part_table() { return kParts; }

const PartFamily* part_family(std::string_view label) {
    for (const auto& f : kFamilies)
        if (label.starts_with(f.prefix)) return &f;
    return nullptr;
}

const PartInfo& part_info(std::string_view label) {
    if (const PartFamily* family = part_family(label)) return *row_of(family->part);
    if (const PartInfo* row = row_of(label)) return *row;
    return kParts[0];
}

bool is_part_label(std::string_view label) { return row_of(label) || part_family(label); }

// Stricter than is_part_label: "doc-7" passes there but is dropped here, because only exact labels
// have a row.
std::vector<std::string> keep_part_labels(std::vector<std::string> labels) {
    std::erase_if(labels, [](const std::string& l) { return row_of(l) == nullptr; });
    return labels;
}

PartLauncherEntry part_launcher_entry(std::string_view label) {
    // Family labels become their part first, so "mail-7" is listed as "chat".
    const std::string_view part = part_info(label).label;
    if (part == "chat") return {"Messenger", "Chat and email"};
    if (part == "day") return {"My day", "Tasks, calendar and time"};
    if (part == "studio") return {"Studio", "Documents, designs and creative work"};
    return {"Weftlane", "Your workspace, flows and business tools"};
}

}  // namespace wl::config
