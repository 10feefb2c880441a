#pragma once
// The user's choices, kept in memory by SettingsState and mirrored in settings.json in the
// client's per-user configuration folder.
#include "framework/guarded.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl {

struct Settings {
    bool separate_windows = true;
    std::string shortcuts;          // version the part shortcuts were last written for
    std::string startup = "ask";    // "ask", "selected", "restore"; anything else: the launcher
    std::vector<std::string> selected;
    std::vector<std::string> session;
    bool autostart = false;
    bool sync_background = true;

    friend bool operator==(const Settings&, const Settings&) = default;
};

std::string default_startup();

// What a start without a usable file begins with.
Settings startup_defaults();

// Strict reading of the file's text: one JSON object (surrounding whitespace allowed), no
// byte-order mark, no duplicate key, no null, every known key with its own type, and
// `separate_windows` present. The error says why (for tests and logs; callers fall back).
[[nodiscard]] std::expected<Settings, std::string> load_settings(std::string_view text);

// The file's exact layout: two-space members in field order, lists one element a line,
// no line break after the closing brace.
std::string settings_text(const Settings& s);

// Roaming application data: $APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data();
// roaming application data / the application identifier; holds settings.json and sync.json.
std::optional<std::filesystem::path> config_folder();
std::optional<std::filesystem::path> settings_path();

// Writes through a temporary file, fsync and rename, so a crash mid-write leaves the old
// file whole instead of an empty or cut-off one. Creates missing folders first.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, const Settings& s);

// Writes settings_path(); every failure is silent (memory keeps the values either way).
void save_settings(const Settings& s);

// Start-up read: the file's settings, or the start-up defaults when there is no folder, no
// readable file or the text is rejected. Reports nothing, writes nothing.
Settings read_startup_settings();

// The managed state: one lock around the one Settings of the process. A broken state (an
// exception left a locked section) keeps callers away from its contents.
class SettingsState : public fw::Guarded<Settings> {
public:
    using fw::Guarded<Settings>::Guarded;
};

// true when the state is broken.
bool separate_windows_on(SettingsState& state);
bool sync_background_on(SettingsState& state);

}  // namespace wl
