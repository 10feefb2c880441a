/*
 * Keeps the sign-in shortcut and the part shortcuts in step with the settings and the running
 * version. The overloads that take an application fetch its settings state, work out the places
 * afresh and pass both to the overloads that do the work. Those build on write_shortcut, which
 * fills in a shell link and saves it. Without the folder or the program path they return before
 * writing. Failed writes are not reported, but a failed part shortcut holds back the version mark.
 */
#include "app/shortcuts.h"

#include "app/program.h"
#include "config/description.h"
#include "platform/known_folders.h"
#include "platform/shell_link.h"
#include "platform/user_folders.h"

#include <sys/stat.h>


namespace wl {
namespace {

// Names the part shortcuts had in earlier versions; they would stand beside the new ones.
constexpr std::string_view kOldPartShortcuts[] = {"Weftlane Chat", "Weftlane Messages"};

std::string shortcut_file_name(std::string_view stem) {
    return std::string(stem) + std::string(platform::kShellLinkExtension);
}

// Asks only whether stat succeeds. It follows symbolic links, so a link whose target is gone
// counts as missing, and so does a file that cannot be examined.
bool metadata_readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Relies on the main part standing first in the table, as update_startup_shortcut does when it
// takes front().
std::span<const PartInfo> app_parts() { return part_table().subspan(1); }  // the main part has none

}  // namespace

ShortcutPlaces shortcut_places() {
    ShortcutPlaces places{platform::start_menu_programs(), startup_folder(), std::nullopt, {},
                          std::string(config::kVersion)};
    // Without these places the program stays empty, and the update functions then return without
    // writing.
    if (auto program = running_program_places()) {
        places.program = program->launch;
        places.icons = program->icons;
    }
    return places;
}

std::optional<std::filesystem::path> startup_folder() { return platform::startup_folder(); }

std::string startup_shortcut_name() { return shortcut_file_name("Weftlane"); }

std::string part_shortcut_name(const PartInfo& part) { return shortcut_file_name(part.display_name); }

std::expected<void, std::string> write_shortcut(const std::filesystem::path& file, const std::filesystem::path& target,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& icon, std::string_view description,
                                                std::string_view app_id) {
    platform::ShellLink link;
    link.target = target;
    link.arguments = arguments;
    link.icon = icon;
    link.description = std::string(description);
    // For /opt/app/run the working folder is /opt/app; a bare file name has no parent, and the
    // folder is left unset.
    if (target.has_parent_path()) link.working_folder = target.parent_path();
    link.app_id = std::string(app_id);
    return platform::save_shell_link(file, link);
}

std::expected<void, std::string> write_part_shortcut(const std::filesystem::path& file,
                                                     const std::filesystem::path& target, const PartInfo& part,
                                                     const std::filesystem::path& icon) {
    return write_shortcut(file, target, {"--open", std::string(part.label)}, icon, part.display_name, part.app_id);
}

void update_startup_shortcut(SettingsState& settings, bool autostart, const ShortcutPlaces& places) {
    if (!places.startup || !places.program) return;
    const auto file = *places.startup / startup_shortcut_name();
    std::string argument = "--startup";
    // Autostart wins: when it is on, the background sync setting is not even asked, and the
    // argument stays "--startup".
    if (!autostart) {
        if (!sync_background_on(settings)) {
            (void)platform::delete_shell_link(file);
            return;
        }
        argument = "--background";
    }
    (void)platform::create_user_folders(*places.startup);
    const auto& main = part_table().front();
    (void)write_shortcut(file, *places.program, {argument}, part_icon_path(places.icons, main.label), "Weftlane",
                         main.app_id);
}

void update_part_shortcuts(SettingsState& settings, const ShortcutPlaces& places) {
    // The outer value is empty when the settings could not be read. That counts as not current, so
    // the shortcuts are written again.
    auto marked = settings.with([&](Settings& s) { return s.shortcuts == places.version; });
    const bool current = marked && *marked;
    if (!places.programs || !places.program) return;

    bool missing = false;
    for (const auto& part : app_parts())
        if (!metadata_readable(*places.programs / part_shortcut_name(part))) {
            missing = true;
            break;
        }
    // Either reason alone leads to a full rewrite: one file gone under the current mark, or all
    // files present under the mark of another version.
    if (!missing && current) return;

    // A new account often has no program menu folder yet; without it no shortcut could be
    // written, and every start would try again.
    (void)platform::create_user_folders(*places.programs);
    for (auto old : kOldPartShortcuts) (void)platform::delete_shell_link(*places.programs / shortcut_file_name(old));
    bool all = true;
    for (const auto& part : app_parts()) {
        auto written = write_part_shortcut(*places.programs / part_shortcut_name(part), *places.program, part,
                                           part_icon_path(places.icons, part.label));
        // The write has already happened when this line combines the results, so one failure does
        // not keep the remaining parts from being tried.
        all = all && written.has_value();
    }
    if (!all) return;
    (void)settings.with([&](Settings& s) {
        s.shortcuts = places.version;
        save_settings(s);
    });
}

void refresh_startup_shortcut(SettingsState& settings, const ShortcutPlaces& places) {
    auto read = settings.with([](Settings& s) { return s.autostart; });
    if (read && *read) update_startup_shortcut(settings, true, places);
    else if (sync_background_on(settings)) update_startup_shortcut(settings, false, places);
}

void update_startup_shortcut(fw::App& app, bool autostart) {
    if (auto s = app.state<SettingsState>()) update_startup_shortcut(*s, autostart, shortcut_places());
}

void update_part_shortcuts(fw::App& app) {
    if (auto s = app.state<SettingsState>()) update_part_shortcuts(*s, shortcut_places());
}

void refresh_startup_shortcut(fw::App& app) {
    if (auto s = app.state<SettingsState>()) refresh_startup_shortcut(*s, shortcut_places());
}

}  // namespace wl
