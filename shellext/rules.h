#pragma once
// What decides which entries the context menu shows and what they start: the command table,
// the synchronised folder read from the client's sync.json as plain text, and the client
// program found beside the extension.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellext {

struct VerbEntry {
    const char* title;
    const char* arg;
    const char* id;
    unsigned char only_in_sync_folder;
    unsigned char folders_allowed;
};

inline constexpr VerbEntry kVerbs[8] = {
    {"Always keep on this device", "--sync-keep", "always", 1, 1},
    {"Free up space", "--sync-keep", "online", 1, 1},
    {"Open in Weftlane (versions, sharing)", "--sync-keep", "open", 1, 0},
    {"Copy link", "--sync-keep", "link", 1, 0},
    {"Send in chat\u2026", "--share", "chat", 0, 0},
    {"Send by email\u2026", "--share", "mail", 0, 0},
    {"Add to a flow or item\u2026", "--share", "item", 0, 0},
    {"Ask the Assistant\u2026", "--share", "ask", 0, 0},
};

// The value of the top-level "folder" member of sync.json's text, with a backslash taking
// the next character as it is. Members of nested objects (the server names the keys under
// "flows") are never taken for it. Nothing when there is none, it is empty or not a string,
// or the text is not an object.
std::optional<std::string> sync_folder_value(std::string_view text);
// Whether the text, with its spaces removed, holds "on_demand":true.
bool on_demand_on(std::string_view text);

// The client's sync.json, read whole as UTF-8; nothing on any failure.
std::optional<std::string> read_sync_json();
// The synchronised folder: sync.json's folder, else the profile folder joined with
// "Weftlane", else empty.
std::filesystem::path read_sync_folder();

bool verb_applies(const VerbEntry& entry, const std::vector<std::string>& paths, const std::filesystem::path& sync_folder);

// `Weftlane`, else `weftlane-desktop`, in `dir`, else `weftlane-desktop` in the installed
// programs' folder as seen from the installed extension's folder `dir`; when none exists,
// `Weftlane` in `dir`.
std::filesystem::path main_program_in(const std::filesystem::path& dir);

// Full Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string lower_case(std::string_view text);
// Whether the bytes are UTF-8.
bool valid_utf8(std::string_view text);
// Between UTF-8 and the UTF-16 texts of the host; what does not convert becomes U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string to_utf8(const char16_t* text);

}  // namespace shellext
