#pragma once
// Shortcuts as Desktop Entry files: what a shortcut holds (program, arguments, icon,
// description, working folder, application id) is written so that a desktop starts the
// program with exactly these arguments, and read back unchanged.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ShellLink {
    std::filesystem::path target;
    std::vector<std::string> arguments;  // each one reaches the program as one argument
    std::string description;             // the entry's comment; menus show the file's name
    std::filesystem::path icon;
    std::filesystem::path working_folder;
    std::string app_id;  // matched against the window class of the program's windows

    bool operator==(const ShellLink&) const = default;
};

// Shortcut files carry this extension; desktops ignore entries without it.
inline constexpr std::string_view kShellLinkExtension = ".desktop";

// Writes the shortcut through a temporary and a rename. Refuses an empty target and texts
// holding control characters, which a Desktop Entry line cannot carry.
[[nodiscard]] std::expected<void, std::string> save_shell_link(const std::filesystem::path& file, const ShellLink& link);
[[nodiscard]] std::expected<ShellLink, std::string> load_shell_link(const std::filesystem::path& file);
// The entry of an installed application, found as the desktop finds it: the first file of
// that name in application_folders() (known_folders.h). Its target is the program as its
// Exec line names it; a bare name is looked up in PATH, as the desktop starts it.
[[nodiscard]] std::expected<ShellLink, std::string> find_application_entry(std::string_view file_name);
[[nodiscard]] std::expected<void, std::string> delete_shell_link(const std::filesystem::path& file);

}  // namespace platform
