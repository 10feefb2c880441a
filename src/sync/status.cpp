/*
 * Turns a SyncStatus record into what the pages and the tray show: JSON, a tooltip, a menu line
 * cut from that tooltip, and a coloured dot painted on a copy of the icon. Nothing here keeps
 * state or takes a lock, so a caller passes a copy or holds the record's own lock; add_recent_item
 * is the one function that changes a record. The texts and the dot both go by the state string
 * first, so a new state needs a branch in sync_tooltip and in sync_dot_colour, or it is shown like
 * idle.
 */
#include "sync/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace wl::sync {

namespace {

// sync_tooltip puts this in front and sync_menu_line cuts the same bytes off again, so both have
// to use the one constant.
constexpr std::string_view kBrandPrefix = "Weftlane \u00B7 ";

fw::Json recent_json(const SyncRecentItem& r) {
    fw::Json j = fw::Json::object();
    j["name"] = r.name;
    j["rel"] = r.rel;
    j["what"] = r.what;
    j["at"] = r.at;
    return j;
}

fw::Json place_json(const SyncPlace& p) {
    fw::Json j = fw::Json::object();
    j["workspace"] = p.workspace;
    j["org"] = p.org;
    j["flow"] = p.flow;
    j["key"] = p.key;
    j["kind"] = p.kind;
    j["parent"] = p.parent;
    j["name"] = p.name;
    j["pinned"] = p.pinned;
    j["keep"] = std::string(localstore::keep_name(p.keep));
    j["explicit"] = p.is_explicit;
    j["files"] = p.files;
    j["bytes"] = p.bytes;
    return j;
}

}  // namespace

fw::Json status_json(const SyncStatus& s) {
    fw::Json j = fw::Json::object();
    j["state"] = s.state;
    // An unset last_ok or last_error still has its key, with null as the value; a reader need not
    // test for the key as it must for `current`.
    j["last_ok"] = s.last_ok ? fw::Json(*s.last_ok) : fw::Json(nullptr);
    j["last_error"] = s.last_error ? fw::Json(*s.last_error) : fw::Json(nullptr);
    j["sent"] = s.sent;
    j["fetched"] = s.fetched;
    j["waiting"] = s.waiting;
    j["problems"] = s.problems;
    if (s.current) j["current"] = *s.current;
    j["recent"] = fw::Json::array();
    for (const auto& r : s.recent) j["recent"].push_back(recent_json(r));
    j["places"] = fw::Json::array();
    for (const auto& p : s.places) j["places"].push_back(place_json(p));
    return j;
}

void add_recent_item(SyncStatus& s, const std::string& rel, const std::string& what) {
    // For "a/b.txt" the name is "b.txt"; a rel without a slash is its own name.
    auto slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    s.recent.insert(s.recent.begin(), SyncRecentItem{std::move(name), rel, what, unix_seconds_now()});
    // The insert adds one item, so a full list of 15 becomes 16 and loses the last, which is the
    // oldest.
    if (s.recent.size() > kRecentItems) s.recent.resize(kRecentItems);
}

std::string sync_tooltip(const SyncStatus& s) {
    std::string text(kBrandPrefix);
    if (s.state == "paused") return text + "folder sync paused";
    if (s.state == "needs_key") return text + "open Weftlane once to start the folder sync";
    if (s.state == "syncing") {
        // The upload under way wins over the counts, which appear once either is above zero.
        if (s.current) return text + "sending " + *s.current;
        if (s.sent != 0 || s.fetched != 0)
            return text + "syncing: " + std::to_string(s.sent) + " sent, " + std::to_string(s.fetched) + " fetched";
        return text + "syncing the folder";
    }
    if (s.state == "offline") return text + "offline: changes are kept and sent later";
    // Idle and any state not tested above end here. last_error and problems do not change this
    // text; they show in the dot and the JSON.
    if (s.waiting > 0) return text + std::to_string(s.waiting) + " file(s) waiting to sync";
    return text + "folder up to date";
}

std::string sync_menu_line(std::string_view tooltip) {
    while (tooltip.starts_with(kBrandPrefix)) tooltip.remove_prefix(kBrandPrefix.size());
    return std::string(tooltip);
}

std::int64_t unix_seconds_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : secs.count();
}

std::optional<Rgb> sync_dot_colour(const SyncStatus& s) {
    if (s.state == "syncing") return kDotSyncing;
    if (s.state == "offline") return kDotOffline;
    if (s.state == "paused" || s.state == "needs_key") return kDotAttention;
    // Tested after the named states, so an offline sync with an earlier error keeps kDotOffline.
    if (s.last_error || !s.problems.empty()) return kDotAttention;
    return std::nullopt;
}

std::optional<fw::TrayPicture> tray_icon_with_dot(const std::optional<fw::TrayPicture>& icon, std::optional<Rgb> colour) {
    if (!icon) return std::nullopt;
    fw::TrayPicture out = *icon;
    // Negative sizes become 0 before the cast, which would turn them into huge unsigned values. At
    // four bytes a pixel, a 16 by 16 icon needs 1024.
    const auto need = static_cast<std::size_t>(std::max(out.width, 0)) * static_cast<std::size_t>(std::max(out.height, 0)) * 4;
    if (!colour || out.width <= 0 || out.height <= 0 || out.rgba.size() < need) return out;
    const float w = static_cast<float>(out.width), h = static_cast<float>(out.height);
    const float r = std::min(w, h) * 0.22f;
    // On a 32 by 32 icon r is 7.04, the centre 23.96 and edge 8.96. The ring would reach 32.92,
    // past the last column 31, so the right and bottom sides cut it off.
    const float cx = w - r - 1.0f, cy = h - r - 1.0f;
    const float edge = std::max(w * 0.06f, 1.5f) + r;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* px = &out.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) +
                                          static_cast<std::size_t>(x)) * 4];
            if (d <= r) {
                // Alpha is set as well, so the dot also shows where the icon is transparent.
                px[0] = colour->r, px[1] = colour->g, px[2] = colour->b, px[3] = 255;
            } else if (d <= edge) {
                px[0] = px[1] = px[2] = px[3] = 255;
            }
        }
    }
    return out;
}

}  // namespace wl::sync
