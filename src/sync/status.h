#pragma once
// The sync status as pages and the tray see it: the record, its JSON form, the tray's texts
// and the status dot painted on the program's icon.
#include "framework/invoke.h"
#include "framework/tray.h"
#include "localstore/manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::sync {

struct SyncRecentItem {
    std::string name;
    std::string rel;
    std::string what;  // "sent", "fetched" or "moved"
    std::int64_t at = 0;
    bool operator==(const SyncRecentItem&) const = default;
};

struct SyncPlace {
    std::string workspace;
    std::string org;
    std::string flow;
    std::string key;
    std::string kind;  // "ws", "flow", "item" or "unfiled"
    std::string parent;
    std::string name;
    bool pinned = false;
    localstore::Keep keep = localstore::Keep::opened;
    bool is_explicit = false;  // "explicit" in the JSON form
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const SyncPlace&) const = default;
};

inline constexpr std::size_t kRecentItems = 15;

struct SyncStatus {
    std::string state = "needs_key";
    std::optional<std::int64_t> last_ok;
    std::optional<std::string> last_error;
    std::uint32_t sent = 0;
    std::uint32_t fetched = 0;
    std::uint32_t waiting = 0;
    std::vector<std::string> problems;
    std::optional<std::string> current;  // the upload under way: "name 40%"
    std::vector<SyncRecentItem> recent;  // newest first
    std::vector<SyncPlace> places;
    bool operator==(const SyncStatus&) const = default;
};

// Puts the file first in `recent` (its name is the rel's last part), dropping the oldest
// past kRecentItems.
void add_recent_item(SyncStatus& s, const std::string& rel, const std::string& what);

// Members in the record's order; `current` is left out when there is no upload.
fw::Json status_json(const SyncStatus& s);

// The tray icon's tooltip, and the menu's status line: the same without "Weftlane · ".
std::string sync_tooltip(const SyncStatus& s);
std::string sync_menu_line(std::string_view tooltip);

// Now in Unix seconds; 0 when the clock reads before 1970.
std::int64_t unix_seconds_now();

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kDotSyncing{0x25, 0x63, 0xEB};
inline constexpr Rgb kDotOffline{0x78, 0x78, 0x78};
inline constexpr Rgb kDotAttention{0xD9, 0x77, 0x06};

// None: the plain icon.
std::optional<Rgb> sync_dot_colour(const SyncStatus& s);

// A copy of the icon with the dot in its bottom-right corner, ringed in white; the icon
// unchanged without a colour; none without an icon.
std::optional<fw::TrayPicture> tray_icon_with_dot(const std::optional<fw::TrayPicture>& icon, std::optional<Rgb> colour);

}  // namespace wl::sync
