#pragma once
// The client's own shortcuts: one in the sign-in folder that starts it when the user signs
// in, and one per app part in the desktop's program menu. The part shortcuts are written once
// per version and again when one has gone; the sign-in one follows two settings.
#include "app/parts.h"
#include "app/settings.h"
#include "framework/app.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

// Where the shortcuts go and what they start; tests give folders of their own.
struct ShortcutPlaces {
    std::optional<std::filesystem::path> programs;  // the program menu's folder
    std::optional<std::filesystem::path> startup;   // started at sign-in
    std::optional<std::filesystem::path> program;   // what they start: launch_program_path()
    std::filesystem::path icons;                    // the program's hicolor icon tree
    std::string version;                            // the running version, for the mark
};
// From the known folders and the running program's places (app/program.h).
ShortcutPlaces shortcut_places();

// The sign-in folder; nothing when it cannot be named.
std::optional<std::filesystem::path> startup_folder();

// Writes one shortcut that starts `target` with `arguments` in the target's folder.
[[nodiscard]] std::expected<void, std::string> write_shortcut(const std::filesystem::path& file,
                                                              const std::filesystem::path& target,
                                                              const std::vector<std::string>& arguments,
                                                              const std::filesystem::path& icon,
                                                              std::string_view description, std::string_view app_id);
// A shortcut that opens the part: "--open" and its label, its name and its windows' id.
[[nodiscard]] std::expected<void, std::string> write_part_shortcut(const std::filesystem::path& file,
                                                                   const std::filesystem::path& target,
                                                                   const PartInfo& part,
                                                                   const std::filesystem::path& icon);

// The sign-in shortcut's file name in the startup folder.
std::string startup_shortcut_name();
// A part's shortcut file name in the program menu.
std::string part_shortcut_name(const PartInfo& part);

// Writes the sign-in shortcut with "--startup" when `autostart` is on, else with
// "--background" while the sync is to run from sign-in; with both off, deletes it. Failures
// are silent. Main thread; the settings lock is never held across a write.
void update_startup_shortcut(SettingsState& settings, bool autostart, const ShortcutPlaces& places);
// Rewrites the three part shortcuts unless the mark names this version and all are there;
// the mark is stored only when all three were written, so a failure is retried next start.
void update_part_shortcuts(SettingsState& settings, const ShortcutPlaces& places);
// The start's refresh of the sign-in shortcut: written while either setting is on, else left
// as it is (a broken settings state reads as autostart off).
void refresh_startup_shortcut(SettingsState& settings, const ShortcutPlaces& places);

// The same for the application's settings and places; nothing without a settings state.
void update_startup_shortcut(fw::App& app, bool autostart);
void update_part_shortcuts(fw::App& app);
void refresh_startup_shortcut(fw::App& app);

}  // namespace wl
