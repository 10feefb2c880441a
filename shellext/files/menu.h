#pragma once
// What the module hands the file manager, apart from the file manager's own types: the
// selection as the module sees it and the entries it offers for it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace weftlane_files {

struct SelectedItem {
    std::optional<std::string> path;  // nothing when the item has no local path
    bool folder = false;
};

struct MenuEntry {
    std::string name;  // unique among every entry of one menu, submenus included
    std::string title;
    std::function<void()> activate;  // empty for a submenu
    std::vector<MenuEntry> children;
};

// The extension's root command and its shown entries, through the library's exports.
std::vector<MenuEntry> extension_entries(const std::vector<SelectedItem>& items);
// The verbs the client wrote into its registry file that apply to the selection.
std::vector<MenuEntry> registry_entries(const std::vector<SelectedItem>& items);

}  // namespace weftlane_files
